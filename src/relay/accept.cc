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
#include "relay/admission/admission.h"
#include "relay/relay_metrics.h"
#include "relay/transport/tls.h"

namespace vorn::relay {

std::string AcceptErrnoReason(const Error& err) {
  if (auto reason = TransientResourceReason(err); !reason.empty()) return std::string(reason);
  if (IsPendingNetworkError(err)) return "pending_net_error";
  return {};
}

namespace {

std::atomic<bool> g_backing_off{false};

// Clears the back-off flag however the accept loop ends.
struct ClearBackingOff {
  ~ClearBackingOff() { g_backing_off.store(false, std::memory_order_release); }
};

}  // namespace

bool AcceptBackingOff() { return g_backing_off.load(std::memory_order_acquire); }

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

// Starts the task of `conn` on its own event loop. An exception while
// making the task (an allocation that fails) comes back as an error; the
// connection has then not been touched by any task.
Error StartConnection(Server& server, ShutdownContext& shutdown, const std::shared_ptr<Conn>& conn) {
  try {
    auto conn_ex = conn->executor();
    if (server.admission && server.admission->limits_addresses()) {
      // Counted against its source address before anything else runs.
      StartConnectionTask(conn_ex, "connection",
                          ServeWithinAddressCap(*server.admission, conn, ServeConn(server, shutdown, conn)));
    } else if (server.TLSEnabled && conn->IsTls()) {
      StartConnectionTask(conn_ex, "connection", ServeConn(server, shutdown, conn));
    } else {
      // Without a handshake the task is the handler itself: one coroutine
      // frame less for every connection for its whole life.
      StartConnectionTask(conn_ex, "connection", server.Handle(shutdown, conn));
    }
  } catch (...) {
    return Error::Wrap("start connection task", FromException(std::current_exception()));
  }
  return Error();
}

}  // namespace

awaitable<Error> Serve(Server& server, ShutdownContext& shutdown, std::shared_ptr<Listener> listener) {
  const RelayMetrics& m = Metrics();
  auto ex = listener->executor();
  // The closer: shutdown closes the listener, which ends a pending accept.
  shutdown.OnCancel([listener] { listener->Close(); });

  AcceptBackoff backoff;
  ClearBackingOff clear_backing_off;
  // A connection whose task could not start, handled as the next accept's
  // outcome.
  std::expected<std::shared_ptr<Conn>, Error> pending;
  bool pending_threw = false;
  for (;;) {
    bool threw = pending_threw;
    std::expected<std::shared_ptr<Conn>, Error> accepted = std::move(pending);
    pending = nullptr;
    pending_threw = false;
    if (accepted) accepted = co_await AcceptOne(*listener, threw);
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
      g_backing_off.store(true, std::memory_order_release);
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
    g_backing_off.store(false, std::memory_order_release);
    if (auto recovered = backoff.OnSuccess(AcceptBackoff::Clock::now())) {
      log::Printf("vorn: accept recovered after {} ({} retries)", FormatDuration(recovered->elapsed),
                  recovered->retries);
    }
    if (Error err = StartConnection(server, shutdown, conn)) {
      // The connection is dropped unserved; the loop rides this out like
      // an accept that ran out of memory.
      conn->Shutdown();
      conn.reset();
      pending = std::unexpected(std::move(err));
      pending_threw = true;
    }
  }
}

awaitable<void> ServeWithinAddressCap(Admission& admission, std::shared_ptr<Conn> conn, awaitable<void> serve) {
  std::optional<Admission::AddressSlot> slot = admission.TakeAddressSlot(conn->RemoteAddr());
  if (!slot) {
    conn->Close();
    co_return;
  }
  co_await std::move(serve);
}

awaitable<void> ServeConn(Server& server, ShutdownContext& shutdown, std::shared_ptr<Conn> conn) {
  if (server.TLSEnabled && conn->IsTls()) {
    const TransportMetrics& m = TransportMetricsOf();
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
