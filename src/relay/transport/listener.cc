/*
 * Accepts TCP connections on the acceptor's event loop and places each new socket on a loop taken
 * from the pool. Closing sets a flag and shuts the socket down on the calling thread, then posts
 * the acceptor's close to its own loop.
 */
#include "relay/transport/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>

#include "asio/net.h"

namespace vorn::relay {

namespace {

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(tcp::acceptor a, IoPool& pool) : acceptor_(std::move(a)), pool_(pool) {
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    if (!ec) addr_ = FormatEndpoint(ep);
    // Kept so that Close() can shut the socket down from another thread without touching
    // acceptor_.
    fd_ = acceptor_.native_handle();
  }

  awaitable<std::expected<std::shared_ptr<Conn>, Error>> Accept() override {
    if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(ClosedError());
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor_.async_accept(pool_.Next(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Close() sets the flag before its shutdown, so an accept woken by that reports ErrClosed()
      // rather than a socket error.
      if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(ClosedError());
      co_return std::unexpected(FromBoost(ec, "accept tcp " + addr_));
    }
    int one = 1;
    // TCP_KEEPIDLE takes whole seconds as an int: 60 here.
    int idle = static_cast<int>(kKeepAlivePeriod.count());
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    co_return NewTcpConn(std::move(s));
  }

  void Close() override {
    // Only the first call goes on; a later one could otherwise shut down a reused descriptor
    // number.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Wakes a pending accept at once from any thread; the descriptor itself
    // is released on the listener's own event loop.
    ::shutdown(fd_, SHUT_RDWR);
    // The captured pointer keeps the listener alive until the task has run.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
  }

  std::string Addr() const override { return addr_; }
  asio::any_io_executor executor() override { return acceptor_.get_executor(); }

 private:
  Error ClosedError() { return Error::Wrap("accept tcp " + addr_, ErrClosed()); }

  tcp::acceptor acceptor_;
  // Not owned: must outlive the listener.
  IoPool& pool_;
  std::string addr_;
  int fd_ = -1;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<Listener> NewTcpListener(tcp::acceptor acceptor, IoPool& pool) {
  return std::make_shared<TcpListener>(std::move(acceptor), pool);
}

}  // namespace vorn::relay
