// Test support: a relay served on 127.0.0.1 by real event loops, and a
// blocking test client over a real socket whose every read is bounded.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asio/io_pool.h"
#include "asio/net.h"
#include "common/log.h"
#include "common/shutdown.h"
#include "protocol/frame.h"
#include "relay/accept.h"
#include "relay/relay_metrics.h"
#include "relay/server.h"
#include "support/frame_io.h"
#include "support/timing.h"

namespace vorn::testing {

using namespace std::chrono_literals;
using protocol::PeerKey;
using Bytes = std::vector<std::uint8_t>;

inline PeerKey KeyOf(std::uint8_t fill) {
  PeerKey k;
  k.fill(fill);
  return k;
}

// Collects log lines; installed for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing `needle`.
  std::vector<std::string> Matching(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits up to `timeout` for a line containing `needle`.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = Scaled(5s)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (!Matching(needle).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls `pred` until it holds or `timeout` passes.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = Scaled(5s)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A relay on 127.0.0.1 with an ephemeral port, served by two event loops.
class RelayHarness {
 public:
  explicit RelayHarness(std::unique_ptr<relay::Server> server = relay::Server::NewServer())
      : server_(std::move(server)) {
    (void)relay::Metrics();
    auto acc = ListenTCP(pool_.context(0), "127.0.0.1:0");
    EXPECT_TRUE(acc.has_value());
    port_ = acc->local_endpoint().port();
    listener_ = relay::NewTcpListener(std::move(*acc), pool_);
    pool_.Start();
    asio::co_spawn(pool_.context(0), Run(), asio::detached);
  }
  ~RelayHarness() {
    shutdown_.Cancel();
    // Give the loops a moment to finish the shutdown work, then stop them.
    (void)serve_done_.wait_for(2s);
    pool_.Stop();
  }

  relay::Server& server() { return *server_; }
  ShutdownContext& shutdown() { return shutdown_; }
  int port() const { return port_; }

  // Waits until every event loop has run what was queued on it before this
  // call (at most 5 s each, scaled): a later event for work already under
  // way.
  bool Barrier() {
    for (std::size_t i = 0; i < pool_.size(); ++i) {
      auto done = std::make_shared<std::promise<void>>();
      auto f = done->get_future();
      asio::post(pool_.context(i), [done] { done->set_value(); });
      if (f.wait_for(Scaled(5s)) != std::future_status::ready) return false;
    }
    return true;
  }

 private:
  awaitable<void> Run() {
    Error e = co_await relay::Serve(*server_, shutdown_, listener_);
    serve_result_ = e;
    done_.set_value();
  }

  // The server and the shutdown context outlive the loops: handler tasks
  // still pending when the loops are destroyed tear their clients down.
  std::unique_ptr<relay::Server> server_;
  ShutdownContext shutdown_;
  IoPool pool_{2};
  std::shared_ptr<relay::Listener> listener_;
  int port_ = 0;
  Error serve_result_;
  std::promise<void> done_;
  std::future<void> serve_done_ = done_.get_future();
};

// A blocking client over one TCP connection. Every read waits at most the
// given time.
class TestClient {
 public:
  explicit TestClient(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    EXPECT_TRUE(connected_);
  }
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  int fd() const { return fd_; }
  std::uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }

  bool WriteRaw(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Send(std::uint8_t type, const Bytes& payload) { return SendParts(type, {}, payload); }
  bool Register(const PeerKey& k, std::optional<std::uint8_t> cap = std::nullopt) {
    Bytes c;
    if (cap) c.push_back(*cap);
    return SendParts(protocol::kRegister, k, c);
  }
  bool SendTo(const PeerKey& dst, const Bytes& data) { return SendParts(protocol::kSend, dst, data); }
  // (GCC 12 warns about impossible sizes in the copies below when it
  // inlines them with fixed-size keys; a known false positive.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wrestrict"
  bool SendParts(std::uint8_t type, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    std::size_t len = a.size() + b.size();
    Bytes frame(protocol::kHeaderLen + len);
    protocol::PutHeader(frame.data(), type, len);
    if (!a.empty()) std::memcpy(frame.data() + protocol::kHeaderLen, a.data(), a.size());
    if (!b.empty()) std::memcpy(frame.data() + protocol::kHeaderLen + a.size(), b.data(), b.size());
    return WriteRaw(frame);
  }
#pragma GCC diagnostic pop

  // Reads one frame; an error (EOF, time-out, reset) otherwise.
  std::expected<vorn::testing::Frame, Error> Read(std::chrono::milliseconds timeout = Scaled(5s)) {
    FdSource src{fd_, timeout};
    return ReadFrame(src);
  }
  // Registers and expects REGISTER_ACK.
  void RegisterOk(const PeerKey& k, std::string_view region = "") {
    ASSERT_TRUE(Register(k));
    auto f = Read();
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->type, protocol::kRegisterAck);
    ASSERT_EQ(std::string(f->payload.begin(), f->payload.end()), region);
  }
  // True when the relay closes the connection within `timeout` (after any
  // frames still in flight).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto f = Read(left);
      if (!f) return !IsTimeout(f.error());
    }
  }

 private:
  struct FdSource final : Source {
    FdSource(int fd, std::chrono::milliseconds t) : fd(fd), deadline(std::chrono::steady_clock::now() + t) {}
    std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buf) override {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::unexpected(ErrTimeout());
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r == 0) return std::unexpected(ErrTimeout());
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n == 0) return std::unexpected(ErrEOF());
      if (n < 0) return std::unexpected(Error::FromCode(std::error_code(errno, std::system_category())));
      return static_cast<std::size_t>(n);
    }
    int fd;
    std::chrono::steady_clock::time_point deadline;
  };

  int fd_ = -1;
  bool connected_ = false;
};

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace vorn::testing
