// What the metrics listener's health endpoints report. /healthz answers 200
// while the process serves at all; /readyz answers 200 only while the relay
// listener accepts (with TLS, a certificate is loaded before it opens), the
// relay is not draining and new clients are not being refused (the accept
// loop backing off for want of descriptors or memory, --max-clients
// reached), 503 otherwise, so a load balancer stops sending new clients to
// a relay that is going away or cannot take them.
//
// One process-wide record; every operation is thread-safe, so answering a
// probe costs no metrics work: the flags are lock-free, and with a client
// cap the count of registered clients takes the registry's shared lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "relay/accept.h"
#include "relay/server.h"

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
  // Start-up sets the relay and its --max-clients (0: no cap) once, before
  // the listener accepts; `server` must outlive every probe.
  void SetClientCap(const relay::Server* server, std::uint64_t max_clients) {
    max_clients_.store(max_clients, std::memory_order_relaxed);
    server_.store(server, std::memory_order_release);
  }
  // Empty when ready; otherwise why not, for the 503 body.
  std::string_view NotReadyReason() const {
    if (draining_.load(std::memory_order_acquire)) return "draining";
    if (!accepting_.load(std::memory_order_acquire)) return "relay listener not accepting";
    if (backplane_pending_.load(std::memory_order_acquire)) return "backplane not connected yet";
    if (relay::AcceptBackingOff()) return "accept backing off (out of descriptors, buffers or memory)";
    if (const relay::Server* s = server_.load(std::memory_order_acquire)) {
      const std::uint64_t cap = max_clients_.load(std::memory_order_relaxed);
      if (cap > 0 && s->RegisteredCount() >= cap) return "max-clients reached";
    }
    return {};
  }

 private:
  std::atomic<bool> accepting_{false};
  std::atomic<bool> draining_{false};
  std::atomic<bool> backplane_pending_{false};
  std::atomic<const relay::Server*> server_{nullptr};
  std::atomic<std::uint64_t> max_clients_{0};
};

Readiness& ProcessReadiness();

}  // namespace vorn::app
