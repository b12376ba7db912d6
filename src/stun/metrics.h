// The STUN responder's metric families in the process-wide registry.
#pragma once

#include "metrics/registry.h"

namespace vorn::stun {

struct StunMetrics {
  // qel_vorn_stun_bindings_served_total
  metrics::Counter& bindings_served;
  // qel_vorn_stun_drops_total{reason}: datagrams not answered, exactly five
  // reasons.
  metrics::CounterVec& drops;
  // The preheated children of `drops`, one per reason.
  metrics::Counter& drop_malformed;
  metrics::Counter& drop_not_binding;
  metrics::Counter& drop_rate_limited;
  metrics::Counter& drop_overflow;
  metrics::Counter& drop_build_error;

  // qel_vorn_stun_replies_unsent_total{reason}: answers that were built but
  // did not go out. "send_buffer_full": the socket's send buffer had no
  // room, and the answer was dropped rather than waited for, so the serving
  // loop never blocks; "send_error": the send failed otherwise.
  metrics::CounterVec& unsent;
  metrics::Counter& unsent_send_buffer_full;
  metrics::Counter& unsent_send_error;

  // qel_vorn_stun_read_retries_total{reason}: transient read errors of the
  // socket, ridden out with a short back-off. Reasons, by errno: "enobufs",
  // "enomem", "eintr", "econnrefused", "ehostunreach", "enetunreach", and
  // "icmp_other" for the other errors an ICMP message reports.
  metrics::CounterVec& read_retries;

  // qel_vorn_stun_serving: 1 while the responder answers on its socket; 0
  // when it is disabled or has stopped after a read error that persists.
  metrics::Gauge& serving;
};

// The families, declared on the first call. The program calls it at process
// initialisation, so they are exposed (at zero) also when the responder is
// disabled. Thread-safe.
const StunMetrics& Metrics();

}  // namespace vorn::stun
