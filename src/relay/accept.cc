#include "relay/accept.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "asio/net.h"
#include "asio/task.h"
#include "common/format.h"
#include "common/log.h"
#include "relay/admission.h"
#include "relay/relay_metrics.h"
#include "relay/tls.h"

namespace vorn::relay {

namespace {

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(tcp::acceptor a, IoPool& pool) : acceptor_(std::move(a)), pool_(pool) {
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    if (!ec) addr_ = FormatEndpoint(ep);
    fd_ = acceptor_.native_handle();
  }

  awaitable<std::expected<std::shared_ptr<Conn>, Error>> Accept() override {
    if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(ClosedError());
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor_.async_accept(pool_.Next(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(ClosedError());
      co_return std::unexpected(FromBoost(ec, "accept tcp " + addr_));
    }
    int one = 1;
    int idle = static_cast<int>(kKeepAlivePeriod.count());
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    co_return NewTcpConn(std::move(s));
  }

  void Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Wakes a pending accept at once from any thread; the descriptor itself
    // is released on the listener's own event loop.
    ::shutdown(fd_, SHUT_RDWR);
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
  IoPool& pool_;
  std::string addr_;
  int fd_ = -1;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<Listener> NewTcpListener(tcp::acceptor acceptor, IoPool& pool) {
  return std::make_shared<TcpListener>(std::move(acceptor), pool);
}

std::string AcceptErrnoReason(const Error& err) {
  if (auto reason = TransientResourceReason(err); !reason.empty()) return std::string(reason);
  if (IsPendingNetworkError(err)) return "pending_net_error";
  return {};
}

namespace {

// One accept. An exception thrown while accepting or wrapping the
// connection (a failed allocation, a TLS object that cannot be made) comes
// back as an error and sets `threw`: it cost that one connection, and the
// loop rides it out like running out of memory instead of ending.
awaitable<std::expected<std::shared_ptr<Conn>, Error>> AcceptOne(Listener& listener, bool& threw) {
  threw = false;
  Error err;
  try {
    co_return co_await listener.Accept();
  } catch (const boost::system::system_error& e) {
    err = FromBoost(e.code(), "accept");
  } catch (...) {
    err = Error::Wrap("accept", FromException(std::current_exception()));
  }
  threw = true;
  co_return std::unexpected(err);
}

}  // namespace

awaitable<Error> Serve(Server& server, ShutdownContext& shutdown, std::shared_ptr<Listener> listener) {
  const RelayMetrics& m = Metrics();
  auto ex = listener->executor();
  // The closer: shutdown closes the listener, which ends a pending accept.
  shutdown.OnCancel([listener] { listener->Close(); });

  AcceptBackoff backoff;
  for (;;) {
    bool threw = false;
    auto accepted = co_await AcceptOne(*listener, threw);
    if (!accepted) {
      const Error& err = accepted.error();
      if (shutdown.Done()) co_return Error();
      std::string reason = AcceptErrnoReason(err);
      if (reason.empty() && threw) reason = "enomem";
      if (reason.empty()) co_return err;
      m.accept_retry.WithLabelValues({reason}).Inc();
      // That one connection failed before it was taken: accept the next.
      if (reason == "pending_net_error") continue;
      AcceptBackoff::Retry retry = backoff.OnError(AcceptBackoff::Clock::now());
      if (retry.log) {
        log::Printf("vorn: accept: {}; retrying in {} ({} in this episode, {})", err.message(),
                    FormatDuration(retry.delay), retry.retries, FormatDuration(retry.elapsed));
      }
      auto timer = std::make_shared<asio::steady_timer>(ex, retry.delay);
      auto id = shutdown.OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      shutdown.Remove(id);
      if (shutdown.Done()) co_return Error();
      continue;
    }
    std::shared_ptr<Conn> conn = std::move(*accepted);
    if (!conn) {
      log::Print("vorn: accept returned a nil conn with no error; ignoring");
      continue;
    }
    if (auto recovered = backoff.OnSuccess(AcceptBackoff::Clock::now())) {
      log::Printf("vorn: accept recovered after {} ({} retries)", FormatDuration(recovered->elapsed),
                  recovered->retries);
    }
    auto conn_ex = conn->executor();
    if (server.admission && server.admission->limits_addresses()) {
      // Counted against its source address before anything else runs.
      StartConnectionTask(conn_ex, "connection",
                          ServeWithinAddressCap(*server.admission, conn, ServeConn(server, shutdown, conn)));
    } else if (server.TLSEnabled && conn->IsTls()) {
      StartConnectionTask(conn_ex, "connection", ServeConn(server, shutdown, std::move(conn)));
    } else {
      // Without a handshake the task is the handler itself: one coroutine
      // frame less for every connection for its whole life.
      StartConnectionTask(conn_ex, "connection", server.Handle(shutdown, std::move(conn)));
    }
  }
}

awaitable<void> ServeConn(Server& server, ShutdownContext& shutdown, std::shared_ptr<Conn> conn) {
  if (server.TLSEnabled && conn->IsTls()) {
    const RelayMetrics& m = Metrics();
    Error err = co_await conn->Handshake(shutdown, Conn::Clock::now() + server.TlsHandshakeDeadline);
    if (err) {
      m.tls_error.Inc();
      m.tls_handshake_failures.WithLabelValues({std::string(HandshakeFailureReason(err))}).Inc();
      conn->Close();
      co_return;
    }
    m.tls_ok.Inc();
  }
  co_await server.Handle(shutdown, std::move(conn));
}

}  // namespace vorn::relay
