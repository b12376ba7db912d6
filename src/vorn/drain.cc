#include "vorn/drain.h"

#include <algorithm>
#include <random>

#include "common/format.h"
#include "common/log.h"
#include "metrics/registry.h"

namespace vorn::app {

namespace {

metrics::Counter& DrainClosed() {
  static metrics::Counter& c =
      metrics::MustPreheatCounterVec(
          {.name = "qel_vorn_clients_closed_total",
           .help = "Registered clients the relay closed on its own, by reason (drain: closed one by one during "
                   "--drain-period at shutdown)."},
          "reason", {"drain"})
          .WithLabelValues({"drain"});
  return c;
}

}  // namespace

void DeclareDrainMetrics() { (void)DrainClosed(); }

std::chrono::nanoseconds DrainOffset(std::size_t i, std::size_t n, std::chrono::nanoseconds period) {
  if (n == 0) return period;
  // In long double: a period of hours times a million clients does not
  // overflow, and the spacing stays even.
  long double f = static_cast<long double>(i + 1) / static_cast<long double>(n);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(f * static_cast<long double>(period.count())));
}

DrainResult DrainClients(relay::Server& server, std::chrono::nanoseconds period,
                         const std::function<bool(std::chrono::steady_clock::time_point)>& wait_cut) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::vector<std::shared_ptr<relay::Client>> clients = server.RegisteredClients();
  std::shuffle(clients.begin(), clients.end(), std::mt19937_64(std::random_device{}()));
  DrainResult r;
  r.clients = clients.size();
  log::Printf("vorn: draining {} clients over {}", r.clients, FormatDuration(period));
  metrics::Counter& counter = DrainClosed();
  for (std::size_t i = 0; i < clients.size();) {
    const Clock::time_point due = start + DrainOffset(i, clients.size(), period);
    if (Clock::now() < due && wait_cut(due)) {
      r.cut = true;
      break;
    }
    // Every client whose turn has come, in one go.
    const Clock::time_point now = Clock::now();
    for (; i < clients.size() && start + DrainOffset(i, clients.size(), period) <= now; ++i) {
      // A client already closed or ended for another reason (replaced,
      // de-listed, its own stream broken) is neither closed again nor
      // counted.
      if (clients[i]->ClaimEnd()) {
        clients[i]->Close();
        counter.Inc();
        ++r.closed;
      }
      clients[i].reset();
    }
  }
  // Still registered: not closed by the drain (cut short, or registered
  // after it began); the clients it closed may not have left the registry
  // yet.
  std::size_t left = 0;
  for (const auto& c : server.RegisteredClients()) left += c->closed() ? 0 : 1;
  log::Printf("vorn: drain ended after {}: {} of {} clients closed, {} still registered{}",
              FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)), r.closed,
              r.clients, left, r.cut ? " (cut short by a second signal)" : "");
  return r;
}

}  // namespace vorn::app
