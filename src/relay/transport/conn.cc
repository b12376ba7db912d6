#include "relay/transport/conn.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <atomic>
#include <optional>
#include <thread>

#include "asio/net.h"
#include "relay/transport/deadline.h"

namespace vorn::relay {

namespace {

using detail::Bounded;
using detail::DeadlineOp;

class TcpConn final : public Conn {
 public:
  static constexpr int kMaxIov = 256;

  explicit TcpConn(tcp::socket s) : sock_(std::move(s)) {
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
    sock_.non_blocking(true, ec);
    fd_ = sock_.native_handle();
  }

  awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t> buf) override {
    boost::system::error_code ec;
    bool timed_out = false;
    auto buffer = asio::buffer(buf.data(), buf.size());
    std::size_t n = co_await Bounded(read_op_, *this, read_deadline_, ec, timed_out,
                                     [&](auto token) { return sock_.async_read_some(buffer, std::move(token)); });
    if (!ec) co_return n;
    co_return std::unexpected(Map(ec, timed_out, "read"));
  }

  std::expected<std::size_t, Error> TryRead(std::span<std::uint8_t> buf) override {
    if (shut_.load(std::memory_order_acquire)) return std::unexpected(ErrClosed());
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
    if (ec) return std::unexpected(Map(ec, false, "read"));
    return n;
  }

  awaitable<Error> WaitReadable() override {
    boost::system::error_code ec;
    bool timed_out = false;
    co_await Bounded(read_op_, *this, read_deadline_, ec, timed_out,
                     [&](auto token) { return sock_.async_wait(tcp::socket::wait_read, std::move(token)); });
    if (!ec) co_return Error();
    co_return Map(ec, timed_out, "read");
  }

  // Gathers up to kMaxIov buffers per sendmsg and writes on the calling
  // task while the socket takes bytes; waits for writability only when it
  // does not. A frame batch thus costs one system call and no trip through
  // the event loop (Asio's own gather writes stop at 16 buffers and resume
  // through the event loop).
  awaitable<Error> Write(const std::vector<asio::const_buffer>& bufs) override {
    if (write_deadline_ != Clock::time_point{} && Clock::now() >= write_deadline_) co_return ErrTimeout();
    std::size_t idx = 0;  // first buffer not completely written
    std::size_t off = 0;  // bytes of bufs[idx] already written
    while (idx < bufs.size()) {
      auto n = TrySend(std::span<const asio::const_buffer>(bufs).subspan(idx), off);
      if (!n) co_return n.error();
      std::size_t left = *n;
      while (idx < bufs.size() && left >= bufs[idx].size() - off) {
        left -= bufs[idx].size() - off;
        ++idx;
        off = 0;
      }
      off += left;
      if (idx == bufs.size()) break;
      // The socket's send buffer is full: wait until it takes more.
      boost::system::error_code ec;
      bool timed_out = false;
      write_waiting_.store(true, std::memory_order_release);
      co_await Bounded(write_op_, *this, write_deadline_, ec, timed_out,
                       [&](auto token) { return sock_.async_wait(tcp::socket::wait_write, std::move(token)); });
      write_waiting_.store(false, std::memory_order_release);
      if (ec) co_return Map(ec, timed_out, "write");
    }
    co_return Error();
  }

  bool WritableFromAnyThread() const override { return true; }

  std::expected<std::size_t, Error> WriteNow(std::span<const asio::const_buffer> bufs) override {
    // Borrow the descriptor: Close() waits until it is given back.
    std::uint32_t v = borrowers_.load(std::memory_order_acquire);
    do {
      if (v & kClosing) return std::unexpected(ErrClosed());
    } while (!borrowers_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel));
    struct Return {
      std::atomic<std::uint32_t>& b;
      ~Return() { b.fetch_sub(1, std::memory_order_release); }
    } give_back{borrowers_};
    return TrySend(bufs, 0);
  }

  void Close() override {
    shut_.store(true, std::memory_order_release);
    WaitForBorrowers();
    boost::system::error_code ec;
    sock_.close(ec);
  }

  void Shutdown() override {
    // Borrow the descriptor like WriteNow: Close() (or ReleaseSocket()) on
    // the event loop waits until it is given back, so the descriptor cannot
    // be closed, and reused by another connection, while this thread shuts
    // it down. Once they have begun, there is nothing left to shut down.
    std::uint32_t v = borrowers_.load(std::memory_order_acquire);
    do {
      if (v & kClosing) return;
    } while (!borrowers_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel));
    struct Return {
      std::atomic<std::uint32_t>& b;
      ~Return() { b.fetch_sub(1, std::memory_order_release); }
    } give_back{borrowers_};
    if (shut_.exchange(true, std::memory_order_acq_rel)) return;
    ::shutdown(fd_, SHUT_RDWR);
  }

  asio::any_io_executor executor() override { return sock_.get_executor(); }

  std::optional<tcp::socket> ReleaseSocket() override {
    // Later Shutdown() calls must not touch a descriptor this no longer owns.
    shut_.store(true, std::memory_order_release);
    WaitForBorrowers();
    fd_ = -1;
    return std::move(sock_);
  }

 private:
  static constexpr std::uint32_t kClosing = 1u << 31;

  // One non-blocking gather write of up to kMaxIov buffers of `bufs`,
  // skipping `off` bytes of the first: the bytes the socket took (0 when
  // its send buffer is full), ErrClosed() after Shutdown() or Close(),
  // otherwise the system's error.
  std::expected<std::size_t, Error> TrySend(std::span<const asio::const_buffer> bufs, std::size_t off) {
    iovec iov[kMaxIov];
    int cnt = 0;
    for (std::size_t i = 0; i < bufs.size() && cnt < kMaxIov; ++i) {
      std::size_t skip = i == 0 ? off : 0;
      if (bufs[i].size() == skip) continue;
      iov[cnt].iov_base = const_cast<char*>(static_cast<const char*>(bufs[i].data()) + skip);
      iov[cnt].iov_len = bufs[i].size() - skip;
      ++cnt;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(cnt);
    for (;;) {
      if (shut_.load(std::memory_order_acquire)) return std::unexpected(ErrClosed());
      if (cnt == 0) return 0;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return 0;
      return std::unexpected(Map(boost::system::error_code(e, boost::system::system_category()), false, "write"));
    }
  }

  // Marks the descriptor closing and waits until no other thread is inside
  // WriteNow (a non-blocking system call: a short wait).
  void WaitForBorrowers() {
    borrowers_.fetch_or(kClosing, std::memory_order_acq_rel);
    while ((borrowers_.load(std::memory_order_acquire) & ~kClosing) != 0) std::this_thread::yield();
  }

  Error Map(const boost::system::error_code& ec, bool timed_out, std::string_view op) {
    if (timed_out) return ErrTimeout();
    if (shut_.load(std::memory_order_acquire)) return ErrClosed();
    return StreamError(ec, op);
  }

  tcp::socket sock_;
  DeadlineOp read_op_;
  DeadlineOp write_op_;
  std::atomic<bool> shut_{false};
  std::atomic<std::uint32_t> borrowers_{0};  // threads inside WriteNow, | kClosing
  int fd_ = -1;
};

}  // namespace

std::shared_ptr<Conn> NewTcpConn(tcp::socket socket) { return std::make_shared<TcpConn>(std::move(socket)); }

std::string PeerAddr(const std::string& remote_addr) { return remote_addr.empty() ? "unknown" : remote_addr; }

}  // namespace vorn::relay
