// What the metrics listener's health endpoints report. /healthz answers 200
// while the process serves at all; /readyz answers 200 only while the relay
// listener accepts (with TLS, a certificate is loaded before it opens) and
// the relay is not draining, 503 otherwise, so a load balancer stops
// sending new clients to a relay that is going away.
//
// One process-wide record; every operation is thread-safe and lock-free, so
// answering a probe costs no metrics work.
#pragma once

#include <atomic>
#include <string_view>

namespace vorn::app {

class Readiness {
 public:
  // Start-up sets it once the relay listener accepts; the end of the
  // accept loop clears it.
  void SetAccepting(bool accepting) { accepting_.store(accepting, std::memory_order_release); }
  // Set when the drain begins; never cleared by the program.
  void SetDraining(bool draining) { draining_.store(draining, std::memory_order_release); }
  // Set at start-up while the relay waits for its first connection to
  // the backplane (bounded); cleared once.
  void SetBackplanePending(bool pending) { backplane_pending_.store(pending, std::memory_order_release); }
  // Empty when ready; otherwise why not, for the 503 body.
  std::string_view NotReadyReason() const {
    if (draining_.load(std::memory_order_acquire)) return "draining";
    if (!accepting_.load(std::memory_order_acquire)) return "relay listener not accepting";
    if (backplane_pending_.load(std::memory_order_acquire)) return "backplane not connected yet";
    return {};
  }

 private:
  std::atomic<bool> accepting_{false};
  std::atomic<bool> draining_{false};
  std::atomic<bool> backplane_pending_{false};
};

Readiness& ProcessReadiness();

}  // namespace vorn::app
