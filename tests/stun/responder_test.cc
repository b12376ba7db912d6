// The responder over real UDP sockets on loopback: a responder serves on an
// io_context thread, clients send from their own sockets, and every receive
// and wait is bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "asio/net.h"
#include "common/log.h"
#include "stun/responder.h"

extern char** environ;

// Every allocation of the process is counted, so a test can show that
// serving a datagram allocates nothing. The replacements pair malloc with
// free, which GCC cannot see through where they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vorn::stun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kWait = 5s;

TransactionID Tid(std::uint8_t n) {
  TransactionID t;
  t.fill(n);
  t[0] = 0xA5;
  return t;
}

// A message with the given attribute bytes; the length field says
// `length_field` when given, else the attributes' size.
Bytes Message(std::uint16_t type, const TransactionID& tid, const Bytes& attrs = {},
              std::size_t length_field = SIZE_MAX) {
  const std::size_t len = length_field == SIZE_MAX ? attrs.size() : length_field;
  Bytes b{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len), 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), tid.begin(), tid.end());
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

Bytes Request(const TransactionID& tid) { return Message(0x0001, tid); }

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// RFC 5769, 2.1: a binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED,
// USERNAME, MESSAGE-INTEGRITY and FINGERPRINT.
constexpr TransactionID kRfcTid{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
Bytes Rfc5769Request() {
  return Message(0x0001, kRfcTid,
                 {0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
                  0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08,
                  0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a,
                  0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c,
                  0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2,
                  0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf});
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The responder's six counters, read from the process-wide registry.
enum Slot { kServed, kMalformed, kNotBinding, kRateLimited, kOverflow, kBuildError };
constexpr const char* kSlotNames[] = {"served", "malformed", "not_binding", "rate_limited", "overflow", "build_error"};

struct Counts {
  std::array<std::uint64_t, 6> v{};
  static Counts Now() {
    const StunMetrics& m = Metrics();
    return {{m.bindings_served.Value(), m.drop_malformed.Value(), m.drop_not_binding.Value(),
             m.drop_rate_limited.Value(), m.drop_overflow.Value(), m.drop_build_error.Value()}};
  }
  std::uint64_t Since(const Counts& before, Slot s) const { return v[s] - before.v[s]; }
};

// Waits until the counters moved by exactly `want` since `before` (bounded),
// and fails naming every counter that moved otherwise.
void ExpectMoved(const Counts& before, std::map<Slot, std::uint64_t> want) {
  auto matches = [&] {
    const Counts now = Counts::Now();
    for (int s = 0; s < 6; ++s) {
      const auto it = want.find(static_cast<Slot>(s));
      if (now.Since(before, static_cast<Slot>(s)) != (it == want.end() ? 0 : it->second)) return false;
    }
    return true;
  };
  if (WaitUntil(matches)) return;
  const Counts now = Counts::Now();
  for (int s = 0; s < 6; ++s) {
    const auto it = want.find(static_cast<Slot>(s));
    EXPECT_EQ(now.Since(before, static_cast<Slot>(s)), it == want.end() ? 0 : it->second) << kSlotNames[s];
  }
}

class Client {
 public:
  explicit Client(const std::string& ip) : socket_(io_) {
    const auto addr = asio::ip::make_address(ip);
    socket_.open(addr.is_v4() ? udp::v4() : udp::v6());
    socket_.bind(udp::endpoint(addr, 0));
  }
  udp::endpoint local() const { return socket_.local_endpoint(); }
  void Send(const udp::endpoint& to, const Bytes& b) { socket_.send_to(asio::buffer(b), to); }
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = kWait) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes b(2048);
    udp::endpoint from;
    b.resize(socket_.receive_from(asio::buffer(b), from));
    return b;
  }
  // Receives one datagram into `buf` without allocating; 0 on time-out.
  std::size_t ReceiveInto(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout = kWait) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
    udp::endpoint from;
    return socket_.receive_from(asio::buffer(buf.data(), buf.size()), from);
  }
  // Sends `request` and returns the first datagram that comes back.
  std::optional<Bytes> Exchange(const udp::endpoint& to, const Bytes& request) {
    Send(to, request);
    return Receive();
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

// Checks a reply's layout against the request's transaction ID and returns
// the endpoint it maps; ADD_FAILUREs describe what is wrong.
udp::endpoint MappedEndpoint(const Bytes& r, const TransactionID& tid) {
  if (r.size() != 32 && r.size() != 44) {
    ADD_FAILURE() << "reply of " << r.size() << " bytes";
    return {};
  }
  auto u16 = [&](std::size_t i) { return static_cast<std::uint16_t>((r[i] << 8) | r[i + 1]); };
  EXPECT_EQ(u16(0), 0x0101);
  EXPECT_EQ(u16(2), r.size() - 20);
  EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 8), (Bytes{0x21, 0x12, 0xA4, 0x42}));
  EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 20), Bytes(tid.begin(), tid.end()));
  EXPECT_EQ(u16(20), 0x0020);
  EXPECT_EQ(u16(22), r.size() - 24);
  EXPECT_EQ(r[24], 0);
  const std::uint16_t port = u16(26) ^ 0x2112;
  Bytes mask{0x21, 0x12, 0xA4, 0x42};
  mask.insert(mask.end(), tid.begin(), tid.end());
  if (r.size() == 32) {
    EXPECT_EQ(r[25], 0x01);
    asio::ip::address_v4::bytes_type a;
    for (std::size_t i = 0; i < 4; ++i) a[i] = r[28 + i] ^ mask[i];
    return udp::endpoint(asio::ip::address_v4(a), port);
  }
  EXPECT_EQ(r[25], 0x02);
  asio::ip::address_v6::bytes_type a;
  for (std::size_t i = 0; i < 16; ++i) a[i] = r[28 + i] ^ mask[i];
  return udp::endpoint(asio::ip::address_v6(a), port);
}

// A clock the test moves by hand.
struct FakeClock {
  const TokenBucket::TimePoint base = TokenBucket::Clock::now();
  std::atomic<std::int64_t> offset_ns{0};
  void Advance(std::chrono::nanoseconds d) { offset_ns += d.count(); }
  Responder::Clock fn() {
    return [this] { return base + std::chrono::nanoseconds(offset_ns.load()); };
  }
};

struct LogCapture {
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A responder serving a socket opened with ListenUDP on its own io thread.
class Server {
 public:
  // `before_serving`, when given, runs with the socket open and before the
  // serving loop starts, so that what it sends waits in the socket's queue.
  Server(std::unique_ptr<Responder> responder, std::string_view listen,
         const std::function<void(Server&)>& before_serving = {})
      : responder_(std::move(responder)) {
    auto s = ListenUDP(io_, listen);
    if (!s) throw std::runtime_error(s.error().message());
    socket_.emplace(std::move(*s));
    port_ = socket_->local_endpoint().port();
    if (before_serving) before_serving(*this);
    asio::co_spawn(io_, responder_->Serve(shutdown_, *socket_), [this](std::exception_ptr e, Error err) {
      result_.set_value(e ? Error::New("exception from Serve") : err);
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() { (void)Stop(); }

  udp::endpoint To(const std::string& ip) const { return udp::endpoint(asio::ip::make_address(ip), port_); }
  std::uint16_t port() const { return port_; }
  Responder& responder() { return *responder_; }
  ShutdownContext& shutdown() { return shutdown_; }

  // Closes the socket on the io thread, without cancelling the shutdown context.
  void CloseSocket() {
    asio::post(io_, [this] { socket_->close(); });
  }
  // Waits (bounded) for Serve to return, cancelling the shutdown context first
  // when `cancel` is set.
  Error Stop(bool cancel = true) {
    if (!thread_.joinable()) return stopped_;
    if (cancel) shutdown_.Cancel();
    auto f = result_.get_future();
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "Serve did not return";
      io_.stop();
      thread_.join();
      return stopped_ = Error::New("Serve did not return");
    }
    thread_.join();
    return stopped_ = f.get();
  }

 private:
  ShutdownContext shutdown_;
  asio::io_context io_{1};
  std::optional<udp::socket> socket_;
  std::unique_ptr<Responder> responder_;
  std::uint16_t port_ = 0;
  std::promise<Error> result_;
  std::thread thread_;
  Error stopped_;
};

std::unique_ptr<Responder> Unlimited() { return Responder::NewWithLimitAndCap(1e9, 1'000'000'000, 100000); }

TEST(StunResponder, RepliesMapTheSourceAddress) {
  struct Case {
    const char* listen;
    const char* client;
  };
  // ":0" is the dual-stack wildcard: IPv4 sources arrive IPv4-mapped and are
  // still answered with family 0x01.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:0", "127.0.0.1"}, {"[::1]:0", "::1"}, {":0", "127.0.0.1"}, {":0", "::1"}}) {
    SCOPED_TRACE(std::string(c.listen) + " <- " + c.client);
    Server server(Responder::New(), c.listen);
    Client client(c.client);
    const Counts before = Counts::Now();
    auto reply = client.Exchange(server.To(c.client), Request(Tid(1)));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), std::string_view(c.client).find(':') == std::string_view::npos ? 32u : 44u);
    EXPECT_EQ(MappedEndpoint(*reply, Tid(1)), client.local());
    ExpectMoved(before, {{kServed, 1}});
  }
}

TEST(StunResponder, DropsAreSilentAndCountedOnce) {
  Server server(Unlimited(), "127.0.0.1:0");
  Client client("127.0.0.1");

  // 1504 bytes whose length field (1484) only fits when the datagram is not
  // cut at 1500 bytes.
  Bytes long_attr{0x80, 0x22, 0x05, 0xC8};
  long_attr.resize(4 + 1480, 'x');
  const Bytes over_1500 = Message(0x0001, Tid(2), long_attr);
  ASSERT_EQ(over_1500.size(), 1504u);
  ASSERT_TRUE(Decode(over_1500).has_value());

  Bytes wrong_cookie = Request(Tid(2));
  wrong_cookie[4] = 0x12;
  Bytes short19 = Request(Tid(2));
  short19.resize(19);

  struct Case {
    const char* name;
    Bytes datagram;
    Slot reason;
  };
  const std::vector<Case> cases = {
      {"19 bytes", short19, kMalformed},
      {"empty datagram", {}, kMalformed},
      {"wrong cookie", wrong_cookie, kMalformed},
      {"length beyond the data", Message(0x0001, Tid(2), {0x00, 0x06, 0x00, 0x00}, 8), kMalformed},
      {"L = 6", Message(0x0001, Tid(2), {0x00, 0x06, 0x00, 0x02, 'a', 'b'}), kMalformed},
      {"attribute past L", Message(0x0001, Tid(2), {0x00, 0x06, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}, 8),
       kMalformed},
      {"over 1500 bytes, length above 1480", over_1500, kMalformed},
      {"binding indication", Message(0x0011, Tid(2)), kNotBinding},
      {"binding success response", Message(0x0101, Tid(2)), kNotBinding},
      {"binding error response", Message(0x0111, Tid(2)), kNotBinding},
      {"other method", Message(0x0003, Tid(2)), kNotBinding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Counts before = Counts::Now();
    client.Send(server.To("127.0.0.1"), c.datagram);
    // The serving loop takes datagrams in order: the first reply must be
    // the one to the request sent after the dropped datagram.
    auto reply = client.Exchange(server.To("127.0.0.1"), Request(Tid(3)));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(MappedEndpoint(*reply, Tid(3)), client.local());
    ExpectMoved(before, {{kServed, 1}, {c.reason, 1}});
  }
}

TEST(StunResponder, AnswersEveryWellFormedBindingRequest) {
  Server server(Unlimited(), "127.0.0.1:0");
  Client client("127.0.0.1");

  Bytes tampered = Rfc5769Request();
  tampered[tampered.size() - 1] ^= 0xff;  // FINGERPRINT
  tampered[tampered.size() - 20] ^= 0xff;  // MESSAGE-INTEGRITY
  Bytes junk_to_1500 = Request(Tid(5));
  junk_to_1500.resize(1500, 0xEE);
  Bytes junk_to_1600 = Request(Tid(6));
  junk_to_1600.resize(1600, 0xEE);

  struct Case {
    const char* name;
    Bytes datagram;
    TransactionID tid;
  };
  const std::vector<Case> cases = {
      {"type 0x4001", Message(0x4001, Tid(1)), Tid(1)},
      {"type 0xC001", Message(0xC001, Tid(2)), Tid(2)},
      {"L = 0 with trailing bytes", Cat(Request(Tid(3)), {1, 2, 3, 4, 5, 6, 7}), Tid(3)},
      {"USERNAME, MESSAGE-INTEGRITY, FINGERPRINT", Rfc5769Request(), kRfcTid},
      {"invalid MESSAGE-INTEGRITY and FINGERPRINT", tampered, kRfcTid},
      {"unknown comprehension-required attribute", Message(0x0001, Tid(4), {0x00, 0x7F, 0x00, 0x01, 1, 0, 0, 0}),
       Tid(4)},
      {"junk up to 1500 bytes", junk_to_1500, Tid(5)},
      {"junk beyond 1500 bytes", junk_to_1600, Tid(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Counts before = Counts::Now();
    auto reply = client.Exchange(server.To("127.0.0.1"), c.datagram);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(MappedEndpoint(*reply, c.tid), client.local());
    ExpectMoved(before, {{kServed, 1}});
  }
}

// What a run of datagrams came to: the transaction IDs each client got
// answers for, in order, and how far the counters moved.
struct Outcome {
  std::vector<std::vector<std::uint8_t>> answered;  // per client: first transaction ID byte of each reply
  std::array<std::uint64_t, 6> moved{};
};

std::uint64_t Total(const Counts& c) {
  std::uint64_t t = 0;
  for (auto v : c.v) t += v;
  return t;
}

Outcome Collect(std::vector<std::unique_ptr<Client>>& clients, const Counts& before) {
  Outcome o;
  for (auto& c : clients) {
    o.answered.emplace_back();
    while (auto r = c->Receive(0ms)) o.answered.back().push_back(r->size() >= 20 ? (*r)[9] : 0);  // the second transaction ID byte
  }
  const Counts now = Counts::Now();
  for (int s = 0; s < 6; ++s) o.moved[s] = now.Since(before, static_cast<Slot>(s));
  return o;
}

TEST(StunResponder, ABatchIsDecidedExactlyAsOneByOne) {
  // Sources 127.0.0.2 to .4 and ::1; a table of three sources, three
  // requests back to back per source, and a clock that stands still.
  const std::vector<std::string> ips = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "::1"};
  enum { A, B, C, V6 };
  Bytes short19 = Request(Tid(0));
  short19.resize(19);
  Bytes wrong_cookie = Request(Tid(0));
  wrong_cookie[5] = 0;
  struct Row {
    int client;
    Bytes datagram;
  };
  // Transaction IDs are Tid(n), whose second byte (byte 9 of the reply) is n.
  const std::vector<Row> rows = {
      {A, Request(Tid(1))},            // answered
      {A, short19},                    // malformed
      {B, Request(Tid(2))},            // answered
      {A, Message(0x0011, Tid(3))},    // not_binding
      {A, Request(Tid(4))},            // answered
      {A, Request(Tid(5))},            // answered: A's third token
      {A, Request(Tid(6))},            // rate_limited
      {V6, Request(Tid(7))},           // answered: the table is full now
      {C, Request(Tid(8))},            // overflow
      {B, wrong_cookie},               // malformed
      {B, Message(0x0101, Tid(9))},    // not_binding
      {B, Rfc5769Request()},           // answered
      {V6, Request(Tid(10))},          // answered
      {A, Request(Tid(11))},           // rate_limited
      {C, Request(Tid(12))},           // overflow
  };
  ASSERT_LE(rows.size(), kBatchSize);

  // The replies of each send the loop makes, to see that the batch formed.
  std::mutex sends_mu;
  std::vector<unsigned> sends;
  auto sent = [&] {
    std::lock_guard lock(sends_mu);
    return sends;
  };
  auto run = [&](bool batched) {
    FakeClock clock;
    auto responder = Responder::NewWithLimitAndCap(5, 3, 3);
    responder->SetClockForTesting(clock.fn());
    {
      std::lock_guard lock(sends_mu);
      sends.clear();
    }
    responder->SetSendBatchForTesting([&](int fd, mmsghdr* msgs, unsigned n, int flags) {
      int r = ::sendmmsg(fd, msgs, n, flags);
      std::lock_guard lock(sends_mu);
      sends.push_back(n);
      return r;
    });
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& ip : ips) clients.push_back(std::make_unique<Client>(ip));
    auto to = [&](Server& s, int client) { return s.To(client == V6 ? "::1" : "127.0.0.1"); };
    const Counts before = Counts::Now();
    if (batched) {
      // Everything is queued before the loop reads: one batch.
      Server server(std::move(responder), ":0", [&](Server& s) {
        for (const Row& r : rows) clients[r.client]->Send(to(s, r.client), r.datagram);
      });
      EXPECT_TRUE(WaitUntil([&] { return Total(Counts::Now()) - Total(before) == rows.size(); }));
      // One read took every datagram, and its seven replies left in one
      // send.
      EXPECT_TRUE(WaitUntil([&] { return !sent().empty(); }));
      EXPECT_EQ(sent(), std::vector<unsigned>{7});
      return Collect(clients, before);
    }
    Server server(std::move(responder), ":0");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      clients[rows[i].client]->Send(to(server, rows[i].client), rows[i].datagram);
      EXPECT_TRUE(WaitUntil([&] { return Total(Counts::Now()) - Total(before) == i + 1; })) << i;
    }
    // One by one, each reply leaves alone.
    EXPECT_TRUE(WaitUntil([&] { return sent().size() == 7; }));
    EXPECT_EQ(sent(), std::vector<unsigned>(7, 1));
    return Collect(clients, before);
  };

  const Outcome one_by_one = run(false);
  const Outcome batch = run(true);
  const std::vector<std::vector<std::uint8_t>> want_answers = {{1, 4, 5}, {2, kRfcTid[1]}, {}, {7, 10}};
  EXPECT_EQ(one_by_one.answered, want_answers);
  EXPECT_EQ(one_by_one.moved, (std::array<std::uint64_t, 6>{7, 2, 2, 2, 2, 0}));
  EXPECT_EQ(batch.answered, one_by_one.answered);
  EXPECT_EQ(batch.moved, one_by_one.moved);
}

// Loopback frees a send buffer as soon as a datagram is handed over, so a
// full one is stood in for by what sends the batch: each step of a script
// lets k replies through to the socket (k >= 0) or fails with errno -k.
TEST(StunResponder, AFullSendBufferDropsTheRestAndCountsThem) {
  struct Case {
    const char* name;
    std::vector<int> script;
    std::vector<std::uint8_t> answered;
    std::uint64_t full;
    std::uint64_t failed = 0;
  };
  const std::vector<Case> cases = {
      {"full after two", {2, -EAGAIN}, {1, 2}, 3},
      {"full at once", {-EWOULDBLOCK}, {}, 5},
      {"no buffer space", {1, -ENOBUFS}, {1}, 4},
      {"one reply cannot be sent", {1, -EINVAL}, {1, 3, 4, 5}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto responder = Unlimited();
    std::size_t step = 0;
    responder->SetSendBatchForTesting([&, script = c.script](int fd, mmsghdr* msgs, unsigned n, int flags) {
      EXPECT_TRUE(flags & MSG_DONTWAIT);
      if (step >= script.size()) return ::sendmmsg(fd, msgs, n, flags);
      const int k = script[step++];
      if (k < 0) {
        errno = -k;
        return -1;
      }
      return ::sendmmsg(fd, msgs, std::min<unsigned>(n, static_cast<unsigned>(k)), flags);
    });
    Client client("127.0.0.1");
    const Counts before = Counts::Now();
    const std::uint64_t full_before = Metrics().unsent_send_buffer_full.Value();
    const std::uint64_t failed_before = Metrics().unsent_send_error.Value();
    auto full = [&] { return Metrics().unsent_send_buffer_full.Value() - full_before; };
    auto failed = [&] { return Metrics().unsent_send_error.Value() - failed_before; };
    Server server(std::move(responder), "127.0.0.1:0", [&](Server& s) {
      for (std::uint8_t i = 1; i <= 5; ++i) client.Send(s.To("127.0.0.1"), Request(Tid(i)));
    });
    EXPECT_TRUE(WaitUntil([&] {
      return full() == c.full && failed() == c.failed && Counts::Now().Since(before, kServed) == c.answered.size();
    }));
    std::vector<std::uint8_t> got;
    while (auto r = client.Receive(0ms)) got.push_back((*r)[9]);
    EXPECT_EQ(got, c.answered);
    // The loop goes on serving.
    auto reply = client.Exchange(server.To("127.0.0.1"), Request(Tid(9)));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(MappedEndpoint(*reply, Tid(9)), client.local());
    // Unsent answers are not drops: the drop reasons stay where they were.
    ExpectMoved(before, {{kServed, c.answered.size() + 1}});
    EXPECT_EQ(full(), c.full);
    EXPECT_EQ(failed(), c.failed);
  }
}

TEST(StunResponder, RateLimitIsPerAddressAcrossPorts) {
  FakeClock clock;
  auto responder = Responder::New();
  responder->SetClockForTesting(clock.fn());
  Server server(std::move(responder), "127.0.0.1:0");
  const auto to = server.To("127.0.0.1");
  Client a("127.0.0.1"), b("127.0.0.1");
  Client probe("127.0.0.2");  // a bucket of its own
  std::uint8_t n = 0;

  auto answered = [&](Client& c) {
    const TransactionID tid = Tid(++n);
    auto reply = c.Exchange(to, Request(tid));
    return reply.has_value() && MappedEndpoint(*reply, tid) == c.local();
  };
  // Sends a request that must be refused: once the drop is counted, a probe
  // from another address is answered, and by then no reply came back.
  auto refused = [&](Client& c) {
    const auto before = Metrics().drop_rate_limited.Value();
    c.Send(to, Request(Tid(++n)));
    if (!WaitUntil([&] { return Metrics().drop_rate_limited.Value() == before + 1; })) return false;
    const TransactionID tid = Tid(++n);
    auto reply = probe.Exchange(to, Request(tid));
    return reply.has_value() && MappedEndpoint(*reply, tid) == probe.local() && !c.Receive(0ms).has_value();
  };

  const Counts before = Counts::Now();
  // Ten back to back from two ports of one address draw on one bucket.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(answered(a)) << i;
    ASSERT_TRUE(answered(b)) << i;
  }
  EXPECT_TRUE(refused(a));
  EXPECT_TRUE(refused(b));

  clock.Advance(200ms);  // one more token
  EXPECT_TRUE(answered(b));
  EXPECT_TRUE(refused(a));

  clock.Advance(2s);  // full again
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(answered(i % 2 ? a : b)) << i;
  EXPECT_TRUE(refused(a));

  ExpectMoved(before, {{kServed, 10 + 1 + 10 + 4}, {kRateLimited, 4}});
  EXPECT_EQ(server.responder().Tracked(), 2u);
}

// Handle on a dual-stack socket, called with both forms of one IPv4 peer.
TEST(StunResponder, MappedAndPlainIPv4ShareABucket) {
  asio::io_context io;
  auto socket = ListenUDP(io, ":0");
  ASSERT_TRUE(socket.has_value()) << socket.error().message();
  auto responder = Responder::New();
  Client client("127.0.0.1");
  const auto port = client.local().port();
  const udp::endpoint plain(asio::ip::make_address("127.0.0.1"), port);
  const udp::endpoint mapped(asio::ip::make_address("::ffff:127.0.0.1"), port);

  Reply reply;
  const Counts before = Counts::Now();
  for (std::uint8_t i = 0; i < 10; ++i) {
    responder->Handle(*socket, i % 2 ? plain : mapped, Request(Tid(i)), reply);
    auto got = client.Receive();
    ASSERT_TRUE(got.has_value()) << int(i);
    EXPECT_EQ(got->size(), 32u);  // family 0x01 for both forms
    EXPECT_EQ(MappedEndpoint(*got, Tid(i)), plain);
  }
  responder->Handle(*socket, plain, Request(Tid(10)), reply);
  responder->Handle(*socket, mapped, Request(Tid(11)), reply);
  ExpectMoved(before, {{kServed, 10}, {kRateLimited, 2}});
  EXPECT_EQ(responder->Tracked(), 1u);
}

TEST(StunResponder, HandleEdgeSourcesAndFailedSend) {
  asio::io_context io;
  auto socket = ListenUDP(io, "127.0.0.1:0");
  ASSERT_TRUE(socket.has_value()) << socket.error().message();
  auto responder = Responder::New();
  Reply reply;

  // A source that is not an IP address is malformed.
  udp::endpoint not_ip(asio::ip::make_address("127.0.0.1"), 5000);
  not_ip.data()->sa_family = AF_UNSPEC;
  Counts before = Counts::Now();
  responder->Handle(*socket, not_ip, Request(Tid(1)), reply);
  ExpectMoved(before, {{kMalformed, 1}});
  EXPECT_EQ(responder->Tracked(), 0u);

  // Port 0 cannot be sent to: the request was admitted (a token is gone)
  // and the answer is counted as unsent, not as a drop.
  before = Counts::Now();
  const std::uint64_t failed = Metrics().unsent_send_error.Value();
  responder->Handle(*socket, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), Request(Tid(2)), reply);
  ExpectMoved(before, {});
  EXPECT_EQ(Metrics().unsent_send_error.Value(), failed + 1);
  EXPECT_EQ(responder->Tracked(), 1u);
}

TEST(StunResponder, ServingADatagramAllocatesNothing) {
  Server server(Unlimited(), "127.0.0.1:0");
  Client client("127.0.0.1");
  const auto to = server.To("127.0.0.1");
  const Bytes request = Request(Tid(1));
  const Bytes indication = Message(0x0011, Tid(2));
  Bytes bad_cookie = Request(Tid(3));
  bad_cookie[4] = 0;
  std::array<std::uint8_t, 64> buf;

  // Each round: a malformed datagram, one that is not a binding request and
  // an answered request from a source already in the table.
  auto rounds = [&](int n) {
    int replies = 0;
    for (int i = 0; i < n; ++i) {
      client.Send(to, bad_cookie);
      client.Send(to, indication);
      client.Send(to, request);
      if (client.ReceiveInto(buf) == 32) ++replies;
    }
    return replies;
  };
  ASSERT_EQ(rounds(20), 20);  // warm-up: the source's bucket, the reply buffer
  const std::uint64_t before = g_allocations.load();
  const int replies = rounds(300);
  const std::uint64_t allocations = g_allocations.load() - before;
  EXPECT_EQ(replies, 300);
  EXPECT_EQ(allocations, 0u);
}

// The table key of IPv4 address 10.x.y.z for `n` = x.y.z.
AddressKey Key(std::uint32_t n) {
  const std::array<std::uint8_t, 4> ip{10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                       static_cast<std::uint8_t>(n)};
  return *MakeAddressKey(ip, kSourcePrefixBits);
}

TEST(StunResponder, SourceTableCapAndSweep) {
  FakeClock clock;
  auto r = Responder::NewWithLimitAndCap(5, 10, 3);
  r->SetClockForTesting(clock.fn());

  const Counts before = Counts::Now();
  EXPECT_TRUE(r->Allow(Key(1)));
  EXPECT_TRUE(r->Allow(Key(2)));
  EXPECT_TRUE(r->Allow(Key(3)));
  // Full table, every bucket used 0 ms ago: a new source is refused and not
  // recorded, tracked sources are still served.
  EXPECT_FALSE(r->Allow(Key(4)));
  EXPECT_FALSE(r->Allow(Key(4)));
  EXPECT_EQ(r->Tracked(), 3u);
  EXPECT_TRUE(r->Allow(Key(1)));
  ExpectMoved(before, {{kOverflow, 2}});

  // 200 ms later b and c are full again (a is not): the sweep frees them.
  clock.Advance(200ms);
  EXPECT_TRUE(r->Allow(Key(4)));
  EXPECT_EQ(r->Tracked(), 2u);

  // A removed source comes back with a full bucket.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(r->Allow(Key(2))) << i;
  EXPECT_FALSE(r->Allow(Key(2)));
  ExpectMoved(before, {{kOverflow, 2}, {kRateLimited, 1}});
}

// A flood of new sources against a full table of active ones costs one
// sweep per refill time, not one per datagram, and a source is still
// admitted as soon as a sweep could free an entry.
TEST(StunResponder, AFullTableIsSweptOncePerRefillTime) {
  FakeClock clock;
  auto r = Responder::NewWithLimitAndCap(5, 10, 3);
  r->SetClockForTesting(clock.fn());
  for (std::uint32_t k = 1; k <= 3; ++k) ASSERT_TRUE(r->Allow(Key(k)));  // each full again in 200 ms

  const Counts before = Counts::Now();
  EXPECT_FALSE(r->Allow(Key(100)));
  const std::size_t sweeps = r->SweepsRun();
  clock.Advance(50ms);
  EXPECT_TRUE(r->Allow(Key(1)));  // 1 is now full only at 400 ms
  for (std::uint32_t i = 0; i < 1000; ++i) EXPECT_FALSE(r->Allow(Key(1000 + i)));
  clock.Advance(140ms);
  EXPECT_FALSE(r->Allow(Key(5000)));
  EXPECT_EQ(r->SweepsRun(), sweeps) << "a sweep that could free nothing ran";
  ExpectMoved(before, {{kOverflow, 1002}});

  clock.Advance(10ms);  // 200 ms: 2 and 3 have refilled
  EXPECT_TRUE(r->Allow(Key(5000)));
  EXPECT_EQ(r->Tracked(), 2u);
  EXPECT_TRUE(r->Allow(Key(5001)));  // room left by the sweep
  EXPECT_EQ(r->Tracked(), 3u);
  // The table is full again with fresh entries: the next new source sweeps
  // again at once and frees nothing.
  EXPECT_FALSE(r->Allow(Key(5002)));
  EXPECT_EQ(r->SweepsRun(), sweeps + 2);
}

TEST(StunResponder, DefaultCapIsOneHundredThousandSources) {
  FakeClock clock;
  auto r = Responder::New();
  r->SetClockForTesting(clock.fn());
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(r->Allow(Key(static_cast<std::uint32_t>(i)))) << i;

  const Counts before = Counts::Now();
  EXPECT_FALSE(r->Allow(Key(1u << 20)));
  clock.Advance(100ms);  // 9.5 tokens each: not idle yet
  EXPECT_FALSE(r->Allow(Key(1u << 20)));
  EXPECT_EQ(r->Tracked(), 100000u);
  clock.Advance(100ms);  // all full: the sweep empties the table
  EXPECT_TRUE(r->Allow(Key(1u << 20)));
  EXPECT_EQ(r->Tracked(), 1u);
  ExpectMoved(before, {{kOverflow, 2}});
}

TEST(StunResponder, SweepRemovesOnlyRefilledSources) {
  FakeClock clock;
  auto r = Responder::New();
  r->SetClockForTesting(clock.fn());
  ASSERT_TRUE(r->Allow(Key(1)));
  clock.Advance(100ms);
  ASSERT_TRUE(r->Allow(Key(2)));
  clock.Advance(100ms);  // a: 10 tokens, b: 9.5
  r->SweepIdle();
  EXPECT_EQ(r->Tracked(), 1u);
  clock.Advance(100ms);
  r->SweepIdle();
  EXPECT_EQ(r->Tracked(), 0u);
}

TEST(StunResponder, SweeperRunsWhileServing) {
  FakeClock clock;
  auto responder = Responder::New();
  responder->SetClockForTesting(clock.fn());
  responder->SetSweepIntervalForTesting(20ms);
  Server server(std::move(responder), "127.0.0.1:0");
  Client client("127.0.0.1");
  ASSERT_TRUE(client.Exchange(server.To("127.0.0.1"), Request(Tid(1))).has_value());
  EXPECT_EQ(server.responder().Tracked(), 1u);
  clock.Advance(200ms);
  EXPECT_TRUE(WaitUntil([&] { return server.responder().Tracked() == 0; }));
}

TEST(StunResponder, ShutdownEndsServeQuietly) {
  LogCapture logs;
  Server server(Responder::New(), "127.0.0.1:0");
  Client client("127.0.0.1");
  const Counts start = Counts::Now();
  ASSERT_TRUE(client.Exchange(server.To("127.0.0.1"), Request(Tid(1))).has_value());
  ExpectMoved(start, {{kServed, 1}});
  const Counts before = Counts::Now();
  Error err = server.Stop();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(logs.Lines().empty());
  // The socket is closed: nothing answers any more.
  client.Send(server.To("127.0.0.1"), Request(Tid(2)));
  EXPECT_FALSE(client.Receive(100ms).has_value());
  ExpectMoved(before, {});
}

TEST(StunResponder, ClosedSocketWithoutShutdownIsErrClosed) {
  Server server(Responder::New(), "127.0.0.1:0");
  server.CloseSocket();
  Error err = server.Stop(/*cancel=*/false);
  EXPECT_TRUE(err.Is(ErrClosed())) << err.message();
  EXPECT_EQ(err.message(),
            "read udp 127.0.0.1:" + std::to_string(server.port()) + ": use of closed network connection");
  EXPECT_FALSE(server.shutdown().Done());
}

TEST(StunResponder, RunTaskServesAndStopsQuietly) {
  LogCapture logs;
  ShutdownContext shutdown;
  asio::io_context io{1};
  auto socket = ListenUDP(io, "127.0.0.1:0");
  ASSERT_TRUE(socket.has_value()) << socket.error().message();
  const udp::endpoint to = socket->local_endpoint();
  std::promise<void> done;
  asio::co_spawn(io, RunTask(shutdown, std::move(*socket)), [&](std::exception_ptr) { done.set_value(); });
  std::thread t([&] { io.run(); });

  Client client("127.0.0.1");
  auto reply = client.Exchange(to, Request(Tid(1)));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(MappedEndpoint(*reply, Tid(1)), client.local());

  shutdown.Cancel();
  const bool finished = done.get_future().wait_for(kWait) == std::future_status::ready;
  if (!finished) io.stop();
  t.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(logs.Lines().empty());
}

std::uint64_t Retries(const char* reason) { return Metrics().read_retries.WithLabelValues({reason}).Value(); }

// A connected UDP socket whose peer port is closed reports "connection
// refused" on its next read (the ICMP port unreachable of an earlier
// datagram): a transient error, counted and retried, and the responder goes
// on answering.
TEST(StunResponder, RunTaskRidesOutAnIcmpErrorOnARealSocket) {
  LogCapture logs;
  ShutdownContext shutdown;
  asio::io_context io{1};
  udp::endpoint dead;
  {
    udp::socket gone(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead = gone.local_endpoint();
  }
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint to = socket.local_endpoint();
  socket.connect(dead);
  socket.send(asio::buffer("x", 1));
  pollfd p{socket.native_handle(), 0, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no ICMP error arrived";
  ASSERT_TRUE(p.revents & POLLERR);

  const std::uint64_t refused = Retries("econnrefused");
  std::atomic<bool> finished{false};
  asio::co_spawn(io, RunTask(shutdown, std::move(socket)), [&](std::exception_ptr) { finished = true; });
  std::thread t([&] { io.run(); });
  EXPECT_TRUE(WaitUntil([&] { return Retries("econnrefused") == refused + 1; }));
  EXPECT_EQ(Metrics().serving.Value(), 1);

  // The peer comes back on its port and is answered.
  udp::socket peer(io, dead);
  const Bytes req = Request(Tid(1));
  peer.send_to(asio::buffer(req), to);
  pollfd pp{peer.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&pp, 1, 5000), 1) << "no answer after the error";
  Bytes reply(64);
  reply.resize(peer.receive(asio::buffer(reply)));
  EXPECT_EQ(MappedEndpoint(reply, Tid(1)), dead);

  shutdown.Cancel();
  EXPECT_TRUE(WaitUntil([&] { return finished.load(); }));
  if (!finished) io.stop();
  t.join();
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(Metrics().serving.Value(), 0);
}

// Injected read errors: a run of transient ones is counted by reason and
// waited out with a growing back-off, then serving goes on.
TEST(StunResponder, TransientReadErrorsAreCountedAndRetriedWithBackoff) {
  const std::vector<int> script = {ENOBUFS, ENOMEM, EINTR, ENOBUFS, EHOSTUNREACH, ENETUNREACH, EPROTO};
  std::map<std::string, std::uint64_t> before;
  for (const char* r : {"enobufs", "enomem", "eintr", "ehostunreach", "enetunreach", "icmp_other"}) before[r] = Retries(r);
  auto responder = Unlimited();
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> asked;
  std::size_t step = 0;
  responder->SetReadFaultForTesting([&] {
    std::lock_guard lock(mu);
    asked.push_back(std::chrono::steady_clock::now());
    return step < script.size() ? script[step++] : 0;
  });
  LogCapture logs;
  Server server(std::move(responder), "127.0.0.1:0");
  Client client("127.0.0.1");
  auto reply = client.Exchange(server.To("127.0.0.1"), Request(Tid(1)));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(MappedEndpoint(*reply, Tid(1)), client.local());
  const std::map<std::string, std::uint64_t> want = {{"enobufs", 2}, {"enomem", 1},     {"eintr", 1},
                                                     {"ehostunreach", 1}, {"enetunreach", 1}, {"icmp_other", 1}};
  for (const auto& [r, n] : want) EXPECT_EQ(Retries(r.c_str()) - before[r], n) << r;
  {
    // 5, 10, 20, 40, 80, 160 and 320 ms between the attempts: the delay
    // doubles within the run of errors.
    std::lock_guard lock(mu);
    ASSERT_GE(asked.size(), script.size() + 1);
    for (std::size_t i = 1; i <= script.size(); ++i) {
      EXPECT_GE(asked[i] - asked[i - 1], std::chrono::milliseconds(5 << (i - 1)) - 1ms) << "attempt " << i;
    }
  }
  EXPECT_TRUE(server.Stop().ok());
  EXPECT_TRUE(logs.Lines().empty());
}

// An error that is not transient ends the responder: the line is logged,
// the socket closed (a client is refused rather than left waiting) and the
// serving gauge drops to 0, without a shutdown.
TEST(StunResponder, RunTaskEndsOnAPersistentErrorAndClosesTheSocket) {
  LogCapture logs;
  ShutdownContext shutdown;
  asio::io_context io{1};
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint to = socket.local_endpoint();
  auto responder = Unlimited();
  std::atomic<bool> fail{false};
  responder->SetReadFaultForTesting([&] { return fail.load() ? EINVAL : 0; });
  std::atomic<bool> finished{false};
  asio::co_spawn(io, RunTask(shutdown, std::move(socket), std::move(responder)),
                 [&](std::exception_ptr) { finished = true; });
  std::thread t([&] { io.run(); });

  Client client("127.0.0.1");
  ASSERT_TRUE(client.Exchange(to, Request(Tid(1))).has_value());
  EXPECT_EQ(Metrics().serving.Value(), 1);
  fail = true;
  client.Send(to, Request(Tid(2)));  // answered; the read after it fails
  EXPECT_TRUE(WaitUntil([&] { return finished.load(); }));
  EXPECT_FALSE(shutdown.Done());
  EXPECT_EQ(Metrics().serving.Value(), 0);
  const std::string want =
      "vorn: stun responder error: read udp " + FormatEndpoint(to) + ": invalid argument\n";
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), want);

  // Closed: a connected client's datagram comes back refused at once.
  udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  probe.connect(to);
  const Bytes req = Request(Tid(3));
  probe.send(asio::buffer(req));
  pollfd p{probe.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  boost::system::error_code ec;
  Bytes buf(64);
  (void)probe.receive(asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
  t.join();
}

struct ProcessResult {
  bool timed_out = false;
  int status = -1;
  std::string output;
};

// Runs `argv` with stdout and stderr captured, killing it after `timeout`.
ProcessResult RunProcess(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  ProcessResult res;
  int fds[2];
  if (::pipe(fds) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return res;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    res.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, &res.status, 0);
  return res;
}

TEST(StunResponder, AnswersARealStunClient) {
  const char* kClient = "/usr/bin/turnutils_stunclient";
  if (::access(kClient, X_OK) != 0) GTEST_SKIP() << kClient << " not found (Debian package coturn)";

  Server server(Responder::New(), "127.0.0.1:0");
  const Counts before = Counts::Now();
  auto res = RunProcess({kClient, "-p", std::to_string(server.port()), "127.0.0.1"}, 10s);
  ASSERT_FALSE(res.timed_out) << res.output;
  EXPECT_TRUE(WIFEXITED(res.status) && WEXITSTATUS(res.status) == 0) << res.output;
  EXPECT_NE(res.output.find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << res.output;
  EXPECT_TRUE(WaitUntil([&] { return Counts::Now().Since(before, kServed) >= 1; }));
}

}  // namespace
}  // namespace vorn::stun
