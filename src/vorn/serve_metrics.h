// The metrics endpoint: an HTTP/1.1 server with the route "/metrics" (any
// method) served by the exposition handler over the process-wide registry,
// the health endpoints "/healthz" and "/readyz" answered from the
// readiness record (vorn/health.h) without gathering anything, and a bind
// loop that keeps trying until shutdown.
//
// Everything a client can make it hold is bounded (MetricsLimits): the
// number of open connections (when the endpoint is full, a new connection
// takes the place of the one that has waited longest for a request, so idle
// keep-alive connections never lock a scraper out; when every one is in
// the middle of a request, the new one is closed at once), the time a
// request's header and body may take to arrive, the size of the header
// (431 past it) and of a body (413 past it; bodies are read, never kept),
// the time an idle keep-alive connection stays open, and the time a
// response may take to be written. Every response carries a Date header;
// those of /metrics also "Vary: Accept, Accept-Encoding". Scrapes are assembled by the handler's
// fixed scrape workers, never a thread per request, and the 10 s assembly
// bound is a timer on the connection's task. Running out of something
// answers 503 or closes the one connection; nothing here can end the
// process.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "asio/asio.h"
#include "common/shutdown.h"

namespace vorn {

// The wait after the first failed bind, and the most any wait grows to.
inline constexpr std::chrono::seconds kMetricsFirstBindDelay{2};
inline constexpr std::chrono::seconds kMetricsMaxBindDelay{60};
// How long a client may take to send a complete request header, counted
// from the start of the connection for its first request and from the first
// byte of each later one.
inline constexpr std::chrono::seconds kMetricsReadHeaderTimeout{5};

struct MetricsLimits {
  // The whole request, header and body, must arrive within this time,
  // counted as for the header.
  std::chrono::nanoseconds request = kMetricsReadHeaderTimeout;
  // A keep-alive connection with no request under way is closed after this.
  std::chrono::nanoseconds idle = std::chrono::minutes(2);
  // A response must be written within this time.
  std::chrono::nanoseconds write = std::chrono::seconds(30);
  // The request line and header fields together; a longer header gets 431.
  std::size_t header_bytes = 8 * 1024;
  // A request body; a longer one gets 413 and the connection is closed.
  std::size_t body_bytes = 4 * 1024;
  // Open connections. One more closes the connection idle longest, or is
  // itself closed as soon as it is accepted when none is idle.
  std::size_t connections = 256;
};

// The wait after a failed bind that followed a wait of `delay`: doubled, at
// most kMetricsMaxBindDelay (2s, 4s, 8s, 16s, 32s, 1m0s, 1m0s, ...).
std::chrono::seconds NextBindDelay(std::chrono::seconds delay);

// The endpoint task. Resolves `address` (used exactly as configured)
// without blocking the event loop, binds it, logs "metrics: serving on
// <address>" and serves until the listener fails, then binds again at once
// ("metrics: serve stopped: <error>; rebinding"). A failed bind is logged
// ("metrics: bind <address> failed: <error>; retrying in <delay>") and
// retried after the delay (the program refuses an address that is not
// host:port at start-up, so only well-formed ones get here); a successful bind resets the delay. Transient
// accept failures (out of descriptors, buffers or memory) keep the listener
// and are ridden out with the relay's accept back-off (5 ms doubling to 1 s,
// "metrics: accept error: ..." at most every 30 s, "metrics: accept
// recovered after ..." at the end). When `shutdown` is cancelled the
// listener and every open connection are closed at once, without draining
// and without a further line, and the task ends. Never fails.
//
// Must run on an io_context's executor (the listener is opened on that
// context); its own work runs on a strand of it, so the context may be run
// by any number of threads. A scrape under way holds the context's work
// until its answer is in or its 10 s bound has run out.
awaitable<void> ServeMetrics(ShutdownContext& shutdown, std::string address, MetricsLimits limits = {});

// Serves HTTP requests on one connected stream socket with the endpoint's
// routing, handler and limits, until the client is done or a limit closes
// the connection; `socket` may be one end of a local socket pair, so a test
// or a fuzzer can drive request handling without a listener. Runs on the
// socket's executor; never throws for anything the peer sends.
awaitable<void> ServeMetricsConnection(tcp::socket socket, MetricsLimits limits = {});

}  // namespace vorn
