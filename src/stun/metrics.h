// The STUN responder's metric families in the process-wide registry.
#pragma once

#include "metrics/registry.h"

namespace vorn::stun {

struct StunMetrics {
  // qel_vorn_stun_bindings_served_total
  metrics::Counter& bindings_served;
  // qel_vorn_stun_drops_total{reason}
  metrics::CounterVec& drops;
  // The preheated children of `drops`, one per reason.
  metrics::Counter& drop_malformed;
  metrics::Counter& drop_not_binding;
  metrics::Counter& drop_rate_limited;
  metrics::Counter& drop_overflow;
  metrics::Counter& drop_build_error;
  // An answer the socket's send buffer had no room for: dropped rather
  // than waited for, so the serving loop never blocks.
  metrics::Counter& drop_send_buffer_full;
};

// The families, declared on the first call. The program calls it at process
// initialisation, so they are exposed (at zero) also when the responder is
// disabled. Thread-safe.
const StunMetrics& Metrics();

}  // namespace vorn::stun
