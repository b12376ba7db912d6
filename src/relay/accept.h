// The relay's accept loop: accepts connections until shutdown, rides out
// transient resource exhaustion (EMFILE, ENFILE, ENOBUFS, ENOMEM,
// ETIMEDOUT) with a doubling back-off and a rate-limited log line, and
// starts one task per connection on that connection's event loop.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "asio/asio.h"
#include "asio/io_pool.h"
#include "common/accept_backoff.h"
#include "common/error.h"
#include "common/shutdown.h"
#include "relay/conn.h"
#include "relay/server.h"

namespace vorn::relay {

using vorn::kAcceptBackoffInitial;
using vorn::kAcceptBackoffMax;
using vorn::kAcceptLogInterval;
using vorn::NextAcceptRetryDelay;
inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(60);

// A source of connections. Accept runs on executor(); Close may be called
// from any thread, any number of times, and makes a pending and every later
// Accept fail with an error that Is(ErrClosed()).
class Listener {
 public:
  virtual ~Listener() = default;
  // A connection, an error, or (never for real listeners) neither: a null
  // pointer without an error.
  virtual awaitable<std::expected<std::shared_ptr<Conn>, Error>> Accept() = 0;
  virtual void Close() = 0;
  // The bound local address as "host:port".
  virtual std::string Addr() const = 0;
  virtual asio::any_io_executor executor() = 0;
};

// A TCP listener over `acceptor` (which runs on its own io_context) that
// hands each connection, with TCP keep-alive after 60 s idle, to the next
// event loop of `pool`.
std::shared_ptr<Listener> NewTcpListener(tcp::acceptor acceptor, IoPool& pool);

// The reason label for a retryable accept error, or empty for a final one:
// TransientResourceReason, else "pending_net_error" for an error of the new
// connection that accept(2) passes on (IsPendingNetworkError), which the
// loop retries at once, without the back-off and without a line. NextAcceptRetryDelay and the back-off are the
// process's one accept back-off (common/accept_backoff.h).
std::string AcceptErrnoReason(const Error& err);

// Runs the accept loop. Returns no error when it stops because `shutdown`
// is done, and the accept error unchanged when that error is not
// retryable. A pending network error of one new connection is counted and
// the loop accepts again at once; it neither starts nor ends an episode. An exception from accepting or from wrapping a connection is
// classified like an accept error (so it is ridden out or returned, never
// lost). Does not wait for the connection tasks it started.
awaitable<Error> Serve(Server& server, ShutdownContext& shutdown, std::shared_ptr<Listener> listener);

// The body of one connection's task: the TLS handshake when the relay
// speaks TLS, then the connection handler.
awaitable<void> ServeConn(Server& server, ShutdownContext& shutdown, std::shared_ptr<Conn> conn);

}  // namespace vorn::relay
