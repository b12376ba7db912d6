// The relay's accept loop: accepts connections until shutdown, rides out
// transient resource exhaustion (EMFILE, ENFILE, ENOBUFS, ENOMEM,
// ETIMEDOUT) with a doubling back-off and a rate-limited log line, and
// starts one task per connection on that connection's event loop. The
// listeners it serves are in relay/transport/listener.h.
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
#include "relay/transport/conn.h"
#include "relay/transport/listener.h"
#include "relay/admission/admission.h"
#include "relay/server.h"

namespace vorn::relay {

using vorn::kAcceptBackoffInitial;
using vorn::kAcceptBackoffMax;
using vorn::kAcceptLogInterval;
using vorn::NextAcceptRetryDelay;
// The reason label for a retryable accept error, or empty for a final one:
// TransientResourceReason, else "pending_net_error" for an error of the new
// connection that accept(2) passes on (IsPendingNetworkError), which the
// loop retries at once, without the back-off and without a line. NextAcceptRetryDelay and the back-off are the
// process's one accept back-off (common/accept_backoff.h).
std::string AcceptErrnoReason(const Error& err);

// Whether the accept loop is backing off: set when an accept fails for
// want of descriptors, buffers or memory, cleared at the next accept that
// succeeds and when the loop ends. New clients are refused meanwhile (their
// connections wait in the listen queue or are dropped). Process-wide;
// thread-safe and lock-free (for the readiness probe).
bool AcceptBackingOff();

// Runs the accept loop. Returns no error when it stops because `shutdown`
// is done, and the accept error unchanged when that error is not
// retryable. A pending network error of one new connection is counted and
// the loop accepts again at once; it neither starts nor ends an episode. An exception from accepting or from wrapping a connection is
// classified like an accept error (so it is ridden out or returned, never
// lost). Does not wait for the connection tasks it started.
awaitable<Error> Serve(Server& server, ShutdownContext& shutdown, std::shared_ptr<Listener> listener);

// Runs `serve` (the connection's task body) holding an address slot of
// `conn`'s source address (--max-conns-per-ip); when there is none to take,
// closes `conn` without reading or writing and returns. Connection's event
// loop.
awaitable<void> ServeWithinAddressCap(Admission& admission, std::shared_ptr<Conn> conn, awaitable<void> serve);

// The body of one connection's task: the TLS handshake when the relay
// speaks TLS, then the connection handler.
awaitable<void> ServeConn(Server& server, ShutdownContext& shutdown, std::shared_ptr<Conn> conn);

}  // namespace vorn::relay
