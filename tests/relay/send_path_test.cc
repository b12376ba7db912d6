// The send path of one receiver (Client) on an event loop that the test
// steps by hand: when a full data queue is a drop and when it only waits
// for a writer that has not run yet, the byte bound, and which lost frames
// are counted. And how connections share a loop: a busy receiver's writer
// or a busy sender's reader does a bounded amount of work per turn, so a
// quiet connection on the same loop waits for that much, not for a whole
// batch.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "asio/asio.h"
#include "protocol/frame.h"
#include "relay/client.h"
#include "relay/frame_reader.h"
#include "relay/relay_metrics.h"

namespace vorn::relay {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Offered = Client::Offered;

const protocol::PeerKey kFrom = [] {
  protocol::PeerKey k;
  k.fill(0x5a);
  return k;
}();

Bytes Numbered(std::uint32_t n, std::size_t size = 8) {
  Bytes b(size, 0);
  std::memcpy(b.data(), &n, sizeof n);
  return b;
}

// Parses the frames of a byte stream; the RECV numbers in order, and the
// types of all frames.
struct Parsed {
  std::vector<std::uint8_t> types;
  std::vector<std::uint32_t> recv;
  bool complete = true;
};
Parsed Parse(const Bytes& s) {
  Parsed p;
  std::size_t at = 0;
  while (at + protocol::kHeaderLen <= s.size()) {
    const std::size_t len = (std::size_t{s[at + 5]} << 8) | s[at + 6];
    if (at + protocol::kHeaderLen + len > s.size()) break;
    p.types.push_back(s[at + 4]);
    if (s[at + 4] == protocol::kRecv) {
      std::uint32_t n;
      std::memcpy(&n, s.data() + at + protocol::kHeaderLen + 32, sizeof n);
      p.recv.push_back(n);
    }
    at += protocol::kHeaderLen + len;
  }
  p.complete = at == s.size();
  return p;
}

// A stream that only its own loop writes (as TLS), whose writes complete at
// once into `written`, or, while `stall` is set, wait (as for a socket that
// refuses bytes) until the stream is shut down. `during_write` runs inside
// the next write, standing in for an offer from another task at that time.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(asio::io_context& ctx) : ctx_(ctx) {}
  Bytes written;
  bool stall = false;
  std::function<void()> during_write;
  // Called with the bytes of each completed write.
  std::function<void(std::size_t)> on_write;
  // Throws std::bad_alloc from executor(), standing in for a task or a post
  // that cannot be allocated.
  bool no_memory = false;

  awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t>) override {
    co_return std::unexpected(ErrClosed());
  }
  std::expected<std::size_t, Error> TryRead(std::span<std::uint8_t>) override { return 0; }
  awaitable<Error> WaitReadable() override { co_return Error(); }
  awaitable<Error> Write(const std::vector<asio::const_buffer>& bufs) override {
    if (auto f = std::exchange(during_write, nullptr)) f();
    if (shut_) co_return ErrClosed();
    if (stall) {
      write_waiting_ = true;
      timer_.expires_after(1h);
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      write_waiting_ = false;
      co_return ErrClosed();
    }
    std::size_t n = 0;
    for (const auto& b : bufs) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      written.insert(written.end(), p, p + b.size());
      n += b.size();
    }
    if (on_write) on_write(n);
    co_return Error();
  }
  void Close() override { Shutdown(); }
  void Shutdown() override {
    shut_ = true;
    asio::post(ctx_, [this] { timer_.cancel(); });
  }
  asio::any_io_executor executor() override {
    if (no_memory) throw std::bad_alloc();
    return ctx_.get_executor();
  }

 private:
  asio::io_context& ctx_;
  asio::steady_timer timer_{ctx_};
  bool shut_ = false;
};

// A connected loopback TCP pair: the relay's side as a Conn on `ctx`, the
// peer's as a blocking socket.
struct TcpPair {
  explicit TcpPair(asio::io_context& ctx) : peer(ctx) {
    tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acc.local_endpoint());
    tcp::socket mine(ctx);
    acc.accept(mine);
    conn = NewTcpConn(std::move(mine));
  }
  // Steps the loop and reads what the relay side wrote, until `want`
  // frames arrived or 5 s passed.
  Bytes Drain(asio::io_context& ctx, std::size_t want) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      ctx.poll();
      ctx.restart();
      std::uint8_t buf[65536];
      pollfd p{peer.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 1) == 1) {
        ssize_t n = ::recv(peer.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
        if (Parse(got).types.size() >= want) break;
      }
    }
    return got;
  }
  tcp::socket peer;
  std::shared_ptr<Conn> conn;
};

// Offers like one read batch of routing: a full queue gets a flush, a turn
// of the loop and one more offer. Returns the offers refused.
int OfferBatch(asio::io_context& ctx, Client& c, std::uint32_t first, std::uint32_t count) {
  int refused = 0;
  for (std::uint32_t i = first; i < first + count; ++i) {
    Bytes data = Numbered(i);
    Offered r = c.EnqueueDeferred(protocol::kRecv, kFrom, data);
    if (r == Offered::kWaitForRoom) {
      c.Flush();
      ctx.poll();
      ctx.restart();
      r = c.EnqueueDeferred(protocol::kRecv, kFrom, data);
    }
    if (r == Offered::kRefused || r == Offered::kWaitForRoom) ++refused;
  }
  c.Flush();
  return refused;
}

// A PONG queued in the same loop round as a large batch: the writer task is
// posted and has not run, which is no reason to drop frames for a receiver
// whose socket takes everything.
TEST(SendPath, WriterPostedButNotRunIsNoReasonToDrop) {
  asio::io_context ctx;
  TcpPair pair(ctx);
  auto c = std::make_shared<Client>(pair.conn);
  c->StartWriting();
  ASSERT_TRUE(c->EnqueueCtrl(protocol::kPong));
  EXPECT_EQ(OfferBatch(ctx, *c, 0, 300), 0);
  Parsed p = Parse(pair.Drain(ctx, 301));
  ASSERT_EQ(p.types.size(), 301u);
  EXPECT_EQ(p.types[0], protocol::kPong);
  ASSERT_EQ(p.recv.size(), 300u);
  for (std::uint32_t i = 0; i < 300; ++i) ASSERT_EQ(p.recv[i], i);
  c->Close();
}

// A writer that cannot be started, when its post is made or when the post
// runs: the client is closed (so its handler ends the connection) rather
// than left with frames queued for a writer that never comes.
TEST(SendPath, AWriterThatCannotStartClosesItsClient) {
  for (bool fail_in_post : {true, false}) {
    SCOPED_TRACE(fail_in_post ? "post" : "task");
    asio::io_context ctx;
    auto conn = std::make_shared<FakeConn>(ctx);
    auto c = std::make_shared<Client>(conn);
    c->StartWriting();
    conn->no_memory = fail_in_post;
    ASSERT_TRUE(c->EnqueueCtrl(protocol::kPong));
    conn->no_memory = true;
    ctx.poll();
    EXPECT_TRUE(c->closed());
    EXPECT_FALSE(c->EnqueueCtrl(protocol::kPong));
    conn->no_memory = false;
    ctx.poll();
    EXPECT_TRUE(conn->written.empty());
  }
}

// A writer that only its loop may run, between two writes (it yields to the
// loop after each): offers from another task meanwhile that find the queue
// full wait for a turn, they are not refused.
TEST(SendPath, LoopOnlyWriterBetweenWritesIsNoReasonToDrop) {
  asio::io_context ctx;
  auto conn = std::make_shared<FakeConn>(ctx);
  auto c = std::make_shared<Client>(conn);
  c->StartWriting();
  std::vector<Offered> during;
  conn->during_write = [&] {
    for (std::uint32_t i = 0; i < 257; ++i) {
      Bytes data = Numbered(1000 + i);
      during.push_back(c->EnqueueDeferred(protocol::kRecv, kFrom, data));
    }
  };
  EXPECT_EQ(OfferBatch(ctx, *c, 0, 10), 0);
  ctx.poll();
  ctx.restart();
  ASSERT_EQ(during.size(), 257u);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(during[i], Offered::kQueued) << i;
  EXPECT_EQ(during[256], Offered::kWaitForRoom) << "a writer between two writes is not a receiver behind";
  // The turn lets the writer take the queue; the offer is then accepted.
  ctx.poll();
  ctx.restart();
  EXPECT_EQ(OfferBatch(ctx, *c, 1256, 300), 0);
  ctx.poll();
  Parsed p = Parse(conn->written);
  EXPECT_TRUE(p.complete);
  ASSERT_EQ(p.recv.size(), 10u + 256u + 300u);
  c->Close();
}

// A receiver whose socket refuses bytes (its write waits): once its queue
// is full (bounded in frames and in bytes) further offers hold the sender
// back (kWaitForRoom), and once no frame has been taken for the stall
// bound the receiver is stalled and every further offer is refused at once.
TEST(SendPath, FullQueueHoldsTheSenderUntilTheReceiverStalls) {
  struct Case {
    const char* name;
    std::size_t data;
    std::size_t max_queued;  // frames the queue may hold besides the stalled write
  };
  for (const Case& k : {Case{"small frames: the frame bound", 8, Client::kDataQueue},
                        Case{"32 KiB frames: the byte bound", 32 * 1024,
                             Client::kDataQueueBytes / (protocol::kHeaderLen + 32 + 32 * 1024)}}) {
    SCOPED_TRACE(k.name);
    asio::io_context ctx;
    auto conn = std::make_shared<FakeConn>(ctx);
    conn->stall = true;
    auto c = std::make_shared<Client>(conn);
    c->StartWriting();
    // The first frame starts the writer, whose write then waits.
    ASSERT_EQ(OfferBatch(ctx, *c, 0, 1), 0);
    ctx.poll();
    ctx.restart();
    ASSERT_TRUE(conn->WriteWaiting());
    std::size_t accepted = 0;
    Offered r;
    for (std::uint32_t i = 1;; ++i) {
      Bytes data = Numbered(i, k.data);
      r = c->EnqueueDeferred(protocol::kRecv, kFrom, data);
      if (r != Offered::kQueued) break;
      ++accepted;
      ASSERT_LE(accepted, 1000u);
    }
    const auto full_at = std::chrono::steady_clock::now();
    EXPECT_EQ(r, Offered::kWaitForRoom) << "a full queue holds the sender back first";
    EXPECT_EQ(accepted, k.max_queued);
    // Held back until the stall bound has passed without a take; refused
    // from then on.
    const Bytes more = Numbered(5000, k.data);
    while (r == Offered::kWaitForRoom && std::chrono::steady_clock::now() - full_at < 10 * Client::kStallBound) {
      std::this_thread::sleep_for(5ms);
      r = c->EnqueueDeferred(protocol::kRecv, kFrom, more);
    }
    EXPECT_EQ(r, Offered::kRefused);
    EXPECT_GE(std::chrono::steady_clock::now() - full_at, Client::kStallBound);
    EXPECT_TRUE(c->Stalled(std::chrono::steady_clock::now()));
    c->Close();
    ctx.poll();
  }
}

// Every RECV frame that was accepted and does not reach the receiver is
// counted once as client_disconnected: the frames of the write that fails
// and those still queued. ECHO_REPLY and control frames are not packets.
TEST(SendPath, FramesLostAtCloseAreCountedOncePerPacket) {
  asio::io_context ctx;
  auto conn = std::make_shared<FakeConn>(ctx);
  conn->stall = true;
  auto c = std::make_shared<Client>(conn);
  c->StartWriting();
  const auto before = Metrics().drop_client_disconnected.Value();
  ASSERT_EQ(OfferBatch(ctx, *c, 0, 3), 0);  // taken by the write that waits
  ctx.poll();
  ctx.restart();
  ASSERT_TRUE(conn->WriteWaiting());
  ASSERT_EQ(OfferBatch(ctx, *c, 3, 5), 0);  // queued behind it
  ASSERT_TRUE(c->Enqueue(protocol::kEchoReply, Numbered(99)));
  ASSERT_TRUE(c->EnqueueCtrl(protocol::kPong));
  c->Close();
  c->Close();
  ctx.poll();
  EXPECT_EQ(Metrics().drop_client_disconnected.Value(), before + 8);
  // Nothing is accepted after the close.
  EXPECT_EQ(c->EnqueueDeferred(protocol::kRecv, kFrom, Numbered(100)), Offered::kRefused);
}

// Two receivers on one loop, one with a batch of several megabytes queued:
// a small frame for the other goes out after at most one write of the
// batch (the writer yields to the loop between writes), not after it all.
TEST(LoopSharing, SmallFrameForAnotherReceiverWaitsForOneWriteOfABatch) {
  asio::io_context ctx;
  auto heavy_conn = std::make_shared<FakeConn>(ctx);
  auto quiet_conn = std::make_shared<FakeConn>(ctx);
  std::size_t heavy_before_quiet = 0;
  bool quiet_written = false;
  heavy_conn->on_write = [&](std::size_t n) {
    if (!quiet_written) heavy_before_quiet += n;
  };
  quiet_conn->on_write = [&](std::size_t) { quiet_written = true; };
  auto heavy = std::make_shared<Client>(heavy_conn);
  auto quiet = std::make_shared<Client>(quiet_conn);
  heavy->StartWriting();
  quiet->StartWriting();
  constexpr std::size_t kFrames = 240;
  for (std::uint32_t i = 0; i < kFrames; ++i) ASSERT_TRUE(heavy->Enqueue(protocol::kRecv, kFrom, Numbered(i, 16 * 1024)));
  ASSERT_TRUE(quiet->Enqueue(protocol::kRecv, kFrom, Numbered(0)));
  ctx.run_for(5s);
  ASSERT_TRUE(quiet_written);
  EXPECT_EQ(Parse(heavy_conn->written).recv.size(), kFrames);
  ASSERT_GT(heavy_conn->written.size(), 4 * Client::kMaxWriteBytes) << "the batch is several writes long";
  EXPECT_LE(heavy_before_quiet, Client::kMaxWriteBytes + Outbox::kMaxBlock);
  heavy->Close();
  quiet->Close();
}

// A sender whose bytes are all waiting in the socket: its reader takes at
// most one read-ahead buffer of frames per turn of the loop, so work posted
// for another connection on the loop runs between its reads, not after its
// whole backlog.
TEST(LoopSharing, ABusyReaderYieldsToTheLoopBetweenReads) {
  asio::io_context ctx;
  // Socket buffers as large as the system lets them be, so that the
  // backlog spans many reads.
  const int big = 1 << 20;
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_EQ(::setsockopt(acc.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big), 0);
  tcp::socket peer(ctx);
  peer.connect(acc.local_endpoint());
  ASSERT_EQ(::setsockopt(peer.native_handle(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big), 0);
  tcp::socket mine(ctx);
  acc.accept(mine);
  auto conn = NewTcpConn(std::move(mine));

  // As many 1 KiB frames as the two socket buffers take at once; 64 fill a
  // read-ahead buffer exactly, so each read ends at a frame boundary (a
  // read that ends inside a frame waits for the rest in the reactor anyway).
  constexpr std::size_t kData = 1024 - protocol::kHeaderLen;
  Bytes frame(protocol::kHeaderLen + kData, 0);
  protocol::PutHeader(frame.data(), protocol::kSend, kData);
  peer.non_blocking(true);
  std::size_t sent = 0;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t at = sent % frame.size();
    sent += peer.send(asio::buffer(frame.data() + at, frame.size() - at), 0, ec);
    if (ec) break;
  }
  const std::size_t frames = sent / frame.size();
  ASSERT_GE(sent, 4u * 64 * 1024) << "the backlog spans several read-ahead buffers";

  std::size_t read = 0;
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        FrameReader reader(*conn);
        while (read < frames) {
          auto f = co_await reader.Next();
          if (!f) break;
          ++read;
        }
        done = true;
      },
      asio::detached);
  // Stands in for the other connections of the loop: runs at every turn and
  // notes the most frames the reader took between two of its runs.
  std::size_t most = 0;
  std::size_t last = 0;
  std::function<void()> probe = [&] {
    most = std::max(most, read - last);
    last = read;
    if (!done) asio::post(ctx, probe);
  };
  asio::post(ctx, probe);
  ctx.run_for(10s);
  ASSERT_TRUE(done);
  ASSERT_EQ(read, frames);
  // One read-ahead buffer (64 KiB) holds 64 such frames.
  EXPECT_LE(most, 64u);
  conn->Close();
}

}  // namespace
}  // namespace vorn::relay
