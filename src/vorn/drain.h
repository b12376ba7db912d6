// The drain on shutdown ("--drain-period"): after the first SIGINT or
// SIGTERM the relay listener is closed and /readyz answers 503 (run.cc),
// and the clients registered at that moment are closed one by one, in a
// random order, spread evenly over the period, so that their re-homing to
// other relays spreads over it instead of arriving there in one wave.
// Clients keep being served until their turn. The normal shutdown follows.
//
// Runs on the main thread, which serves no client; every close is a
// thread-safe Client::Close.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "relay/server.h"

namespace vorn::app {

// The point in [0, period] at which the i-th of n clients (0-based) is
// closed: (i + 1) * period / n, so the last one closes at the end.
std::chrono::nanoseconds DrainOffset(std::size_t i, std::size_t n, std::chrono::nanoseconds period);

struct DrainResult {
  std::size_t clients = 0;  // registered when the drain began
  std::size_t closed = 0;   // closed by the drain (not gone on their own first)
  bool cut = false;         // ended early by `wait_cut`
};

// Drains `server` over `period`. `wait_cut(deadline)` waits until the
// deadline and answers true if the drain is to end at once (a second
// signal), false when the deadline came. Logs "vorn: draining N clients
// over D" at the start and "vorn: drain ended after D: N of M clients
// closed, K still registered" (with " (cut short by a second signal)") at
// the end; counts each close under qel_vorn_clients_closed_total{reason=
// "drain"}.
DrainResult DrainClients(relay::Server& server, std::chrono::nanoseconds period,
                         const std::function<bool(std::chrono::steady_clock::time_point)>& wait_cut);

// Declares qel_vorn_clients_closed_total with its reasons at 0.
void DeclareDrainMetrics();

}  // namespace vorn::app
