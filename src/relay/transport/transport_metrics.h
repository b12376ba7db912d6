// The transport's metric families: TLS handshakes and certificate reloads.
// Declared in the process-wide registry on the first call of
// TransportMetricsOf() (relay::Metrics() calls it), with their series
// present at 0. The references stay valid for the life of the process and
// are safe to update from any thread.
#pragma once

#include "metrics/registry.h"

namespace vorn::relay {

struct TransportMetrics {
  metrics::CounterVec& tls_handshakes;
  metrics::CounterVec& cert_reload;
  metrics::Counter& tls_ok;
  metrics::Counter& tls_error;
  metrics::Counter& cert_reload_ok;
  metrics::Counter& cert_reload_error;
  // qel_vorn_tls_handshake_failures_total{reason}: why handshakes failed,
  // by HandshakeFailureReason (relay/transport/tls.h); preheated.
  metrics::CounterVec& tls_handshake_failures;
};

const TransportMetrics& TransportMetricsOf();

}  // namespace vorn::relay
