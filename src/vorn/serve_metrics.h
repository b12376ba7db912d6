// The metrics endpoint: an HTTP/1.1 server with the one route "/metrics"
// (any method) served by the exposition handler over the process-wide
// registry, and a bind loop that keeps trying until shutdown.
#pragma once

#include <chrono>
#include <string>

#include "asio/asio.h"
#include "common/shutdown.h"

namespace vorn {

// The wait after the first failed bind, and the most any wait grows to.
inline constexpr std::chrono::seconds kMetricsFirstBindDelay{2};
inline constexpr std::chrono::seconds kMetricsMaxBindDelay{60};
// How long a client may take to send a complete request header, counted
// from the start of the connection for its first request and from the first
// byte of each later one. There is no other time limit on a connection.
inline constexpr std::chrono::seconds kMetricsReadHeaderTimeout{5};

// The wait after a failed bind that followed a wait of `delay`: doubled, at
// most kMetricsMaxBindDelay (2s, 4s, 8s, 16s, 32s, 1m0s, 1m0s, ...).
std::chrono::seconds NextBindDelay(std::chrono::seconds delay);

// The endpoint task. Binds `address` (used exactly as configured), logs
// "metrics: serving on <address>" and serves until the listener fails, then
// binds again at once ("metrics: serve stopped: <error>; rebinding"). A
// failed bind is logged ("metrics: bind <address> failed: <error>; retrying
// in <delay>") and retried after the delay; a successful bind resets the
// delay. When `shutdown` is cancelled the listener and every open connection
// are closed at once, without draining and without a further line, and the
// task ends. Never fails.
//
// Must run on an io_context's executor (the listener is opened on that
// context); its own work runs on a strand of it, so the context may be run
// by any number of threads. Each scrape is assembled on a thread of its own
// and holds the context's work until it is done (at most the handler's
// 10 s bound).
awaitable<void> ServeMetrics(ShutdownContext& shutdown, std::string address);

}  // namespace vorn
