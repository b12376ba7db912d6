// vorn-delay-proxy: adds latency between clients and a relay on one machine,
// for local fleet tests where no kernel queueing discipline is available.
//
// TCP connections and UDP datagrams arriving at the listen address are
// forwarded to the target; every chunk of bytes and every datagram is held
// for the delay in each direction, so a round trip gains twice the delay.
// TCP keeps the order of bytes and pushes back when more than 4 MiB wait in
// one direction; UDP drops datagrams beyond 65536 waiting, as a full link
// would. A UDP client on a loopback address reaches the target from that
// same address, through an upstream socket of its own that is closed once
// neither side has sent for --udp-idle (5 s; as a NAT forgets a mapping), so a client
// that uses a new source port per request (a latency probe) does not make
// the proxy hold a descriptor for each. SIGUSR1 partitions the link and heals it again, in turn:
// while partitioned nothing is forwarded either way (TCP bytes are held,
// connections stay open and new ones are accepted; UDP datagrams are
// dropped), as when a host loses power or a network splits. One event loop;
// it runs until SIGINT or SIGTERM (exit status 0).
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>

#include "asio/net.h"
#include "common/error.h"
#include "common/format.h"
#include "programs/args.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::programs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage = R"(usage: vorn-delay-proxy --listen ADDR --to ADDR --delay D [--tcp-only | --udp-only] [--udp-idle D]

Forwards TCP connections and UDP datagrams arriving at ADDR (host:port) to
the target, holding every chunk and datagram for D in each direction.
Each UDP client address gets an upstream socket of its own, closed once
neither side has sent for --udp-idle (default 5s).
SIGUSR1 stops forwarding both ways (connections stay open) and, sent
again, resumes it. Runs until SIGINT or SIGTERM.
)";

// The partition (SIGUSR1): while set, writers hold their bytes and wait on
// `healed`, which is cancelled when it ends; UDP drops what arrives.
struct Partition {
  bool on = false;
  asio::steady_timer* healed = nullptr;
};
Partition g_partition;

awaitable<void> WaitHealed() {
  while (g_partition.on) {
    boost::system::error_code ec;
    co_await g_partition.healed->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

constexpr std::size_t kMaxQueuedBytes = 4 << 20;
constexpr std::size_t kMaxUdpInFlight = 65536;

// One direction of a TCP connection: reads, queues with a due time, writes
// when due.
struct Pipe {
  Pipe(asio::any_io_executor ex) : signal(ex, Clock::time_point::max()) {}
  std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> queue;
  std::size_t queued = 0;
  bool eof = false;
  bool failed = false;
  asio::steady_timer signal;  // wakes the other side
};

awaitable<void> Reader(tcp::socket& from, Pipe& p, Clock::duration delay) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    while (p.queued > kMaxQueuedBytes && !p.failed) {
      boost::system::error_code ec;
      co_await p.signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (p.failed) break;
    boost::system::error_code ec;
    std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    p.queue.emplace_back(Clock::now() + delay, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
    p.queued += n;
    p.signal.cancel();
  }
  p.eof = true;
  p.signal.cancel();
}

awaitable<void> Writer(tcp::socket& to, Pipe& p) {
  asio::steady_timer t(to.get_executor());
  for (;;) {
    if (p.queue.empty()) {
      if (p.eof) break;
      p.signal.expires_at(Clock::time_point::max());
      boost::system::error_code ec;
      co_await p.signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    t.expires_at(p.queue.front().first);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await WaitHealed();
    auto chunk = std::move(p.queue.front().second);
    p.queue.pop_front();
    p.queued -= chunk.size();
    p.signal.cancel();
    co_await asio::async_write(to, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      p.failed = true;
      p.signal.cancel();
      break;
    }
  }
  boost::system::error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> ProxyConn(tcp::socket client, std::vector<tcp::endpoint> target, Clock::duration delay) {
  auto ex = client.get_executor();
  tcp::socket upstream(ex);
  boost::system::error_code ec;
  co_await asio::async_connect(upstream, target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the client sees its connection closed
  client.set_option(tcp::no_delay(true), ec);
  upstream.set_option(tcp::no_delay(true), ec);
  Pipe up(ex), down(ex);
  using namespace asio::experimental::awaitable_operators;
  co_await (Reader(client, up, delay) && Writer(upstream, up) && Reader(upstream, down, delay) && Writer(client, down));
}

awaitable<void> ServeTcp(tcp::acceptor acc, std::vector<tcp::endpoint> target, Clock::duration delay) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acc.get_executor(), ProxyConn(std::move(s), target, delay), asio::detached);
  }
}

// UDP: one upstream socket per client address, while it is used.
struct UdpMapping {
  std::shared_ptr<udp::socket> socket;
  Clock::time_point last;  // the last datagram either way
};
struct UdpState {
  udp::socket& front;
  udp::endpoint target;
  Clock::duration delay;
  Clock::duration idle;  // a mapping unused this long is closed
  std::size_t in_flight = 0;
  std::map<udp::endpoint, UdpMapping> upstream;
};

// Sends `data` on `sock` after the delay; `keep` holds an upstream socket
// open until then.
awaitable<void> DelayedSend(udp::socket& sock, std::optional<udp::endpoint> to, std::vector<std::uint8_t> data,
                            UdpState& st, [[maybe_unused]] std::shared_ptr<udp::socket> keep = nullptr) {
  asio::steady_timer t(sock.get_executor(), st.delay);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (to) co_await sock.async_send_to(asio::buffer(data), *to, asio::redirect_error(asio::use_awaitable, ec));
  else co_await sock.async_send(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  --st.in_flight;
}

awaitable<void> UdpBack(std::shared_ptr<udp::socket> up, udp::endpoint client, UdpState& st) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await up->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !up->is_open()) co_return;
    if (ec) continue;  // an ICMP refusal from the target
    if (auto it = st.upstream.find(client); it != st.upstream.end() && it->second.socket == up)
      it->second.last = Clock::now();
    if (st.in_flight >= kMaxUdpInFlight || g_partition.on) continue;
    ++st.in_flight;
    asio::co_spawn(up->get_executor(),
                   DelayedSend(st.front, client, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), st),
                   asio::detached);
  }
}

awaitable<void> ServeUdp(UdpState& st) {
  auto ex = st.front.get_executor();
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n =
        co_await st.front.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec || g_partition.on) continue;
    auto& mapping = st.upstream[from];
    mapping.last = Clock::now();
    auto& up = mapping.socket;
    if (!up) {
      up = std::make_shared<udp::socket>(ex);
      up->open(st.target.protocol(), ec);
      // The target sees each client under its own source address (all of
      // 127.0.0.0/8 is local), as it would without the proxy.
      if (!ec && from.address().is_loopback()) up->bind(udp::endpoint(from.address(), 0), ec);
      if (!ec) up->connect(st.target, ec);
      if (ec) {
        st.upstream.erase(from);
        continue;
      }
      asio::co_spawn(ex, UdpBack(up, from, st), asio::detached);
    }
    if (st.in_flight >= kMaxUdpInFlight) continue;
    ++st.in_flight;
    asio::co_spawn(ex, DelayedSend(*up, std::nullopt, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), st, up),
                   asio::detached);
  }
}

// Closes the UDP mappings idle for st.idle; their UdpBack ends. Looks every
// half of that, at least every second.
awaitable<void> SweepUdp(UdpState& st) {
  asio::steady_timer t(st.front.get_executor());
  const Clock::duration every = std::clamp<Clock::duration>(st.idle / 2, std::chrono::milliseconds(10),
                                                            std::chrono::seconds(1));
  for (;;) {
    t.expires_after(every);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto now = Clock::now();
    for (auto it = st.upstream.begin(); it != st.upstream.end();) {
      if (now - it->second.last < st.idle) {
        ++it;
        continue;
      }
      it->second.socket->close(ec);
      it = st.upstream.erase(it);
    }
  }
}

int BadUsage(std::string_view msg) {
  std::fprintf(stderr, "vorn-delay-proxy: %.*s\n\n%.*s", static_cast<int>(msg.size()), msg.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

int Main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
  }
  auto args = Args::Parse(argc, argv, 1, {{"listen"}, {"to"}, {"delay"}, {"tcp-only", 0, true}, {"udp-only", 0, true}, {"udp-idle"}});
  if (!args) return BadUsage(args.error().message());
  auto listen = args->Get("listen");
  auto to = args->Get("to");
  auto delay = args->Duration("delay", std::chrono::nanoseconds(0));
  if (!listen || !to) return BadUsage("--listen and --to are required");
  if (!delay) return BadUsage(delay.error().message());
  if (delay->count() < 0) return BadUsage("--delay must not be negative");
  auto udp_idle = args->Duration("udp-idle", std::chrono::seconds(5));
  if (!udp_idle) return BadUsage(udp_idle.error().message());
  if (udp_idle->count() <= 0) return BadUsage("--udp-idle must be positive");
  if (!args->positional().empty()) return BadUsage("unexpected argument");
  bool tcp_on = !args->Has("udp-only"), udp_on = !args->Has("tcp-only");

  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io{1};
  auto fail = [](const std::string& what, const Error& e) {
    std::fprintf(stderr, "vorn-delay-proxy: %s: %s\n", what.c_str(), e.message().c_str());
    return 1;
  };
  auto thp = SplitHostPort(*to);
  if (!thp) return fail("--to", thp.error());
  boost::system::error_code ec;
  tcp::resolver tr(io);
  auto tres = tr.resolve(thp->host, thp->port, ec);
  if (ec || tres.empty()) return fail("--to", Error::New("cannot resolve " + *to));
  std::vector<tcp::endpoint> target;
  for (const auto& r : tres) target.push_back(r.endpoint());
  UdpState* st = nullptr;
  std::optional<udp::socket> front;
  if (tcp_on) {
    auto acc = ListenTCP(io, *listen);
    if (!acc) return fail("listen " + *listen, acc.error());
    asio::co_spawn(io, ServeTcp(std::move(*acc), target, *delay), asio::detached);
  }
  std::unique_ptr<UdpState> udp_state;
  if (udp_on) {
    auto sock = ListenUDP(io, *listen);
    if (!sock) return fail("listen udp " + *listen, sock.error());
    front.emplace(std::move(*sock));
    udp_state.reset(new UdpState{*front, udp::endpoint(target.front().address(), target.front().port()), *delay,
                                   std::chrono::duration_cast<Clock::duration>(*udp_idle), 0, {}});
    st = udp_state.get();
    asio::co_spawn(io, ServeUdp(*st), asio::detached);
    asio::co_spawn(io, SweepUdp(*st), asio::detached);
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::steady_timer healed(io, Clock::time_point::max());
  g_partition.healed = &healed;
  asio::signal_set usr1(io, SIGUSR1);
  std::function<void(const boost::system::error_code&, int)> toggle = [&](const boost::system::error_code& e, int) {
    if (e) return;
    g_partition.on = !g_partition.on;
    if (!g_partition.on) healed.cancel();
    std::fprintf(stderr, "vorn-delay-proxy: %s\n", g_partition.on ? "partitioned: nothing is forwarded" : "healed");
    usr1.async_wait(toggle);
  };
  usr1.async_wait(toggle);
  std::fprintf(stderr, "vorn-delay-proxy: %s -> %s, delay %s each way\n", listen->c_str(), to->c_str(),
               FormatDuration(*delay).c_str());
  io.run();
  return 0;
}

}  // namespace
}  // namespace vorn::programs

int main(int argc, char** argv) { return vorn::programs::Main(argc, argv); }
