// The relay's metric families, declared in the process-wide registry the
// first time Metrics() is called (the program calls it at process
// initialisation, before reading its command line), with every series the
// relay uses present at 0 from the start. The TLS and certificate families
// are the transport's (relay/transport/transport_metrics.h), referred to here
// as well. The references stay valid for
// the life of the process and are safe to update from any thread.
#pragma once

#include "metrics/registry.h"
#include "relay/transport/transport_metrics.h"

namespace vorn::relay {

struct RelayMetrics {
  metrics::Gauge& clients_active;
  metrics::CounterVec& packets_forwarded;
  metrics::CounterVec& bytes_forwarded;
  metrics::CounterVec& dropped_packets;
  metrics::Counter& register_timeout;
  metrics::CounterVec& accept_retry;
  metrics::CounterVec& tls_handshakes;
  metrics::CounterVec& cert_reload;
  metrics::Counter& pop_grace_accept;
  metrics::Counter& pop_reject;
  metrics::Counter& pop_proof_timeout;
  metrics::Counter& pop_verify_fail;

  // Children the hot paths use.
  metrics::Counter& packets_ingress;
  metrics::Counter& packets_egress;
  metrics::Counter& bytes_ingress;
  metrics::Counter& bytes_egress;
  metrics::Counter& drop_unknown_peer;
  metrics::Counter& drop_client_disconnected;
  metrics::Counter& drop_slow_client;
  metrics::Counter& tls_ok;
  metrics::Counter& tls_error;
  metrics::Counter& cert_reload_ok;
  metrics::Counter& cert_reload_error;

  // qel_vorn_tls_handshake_failures_total{reason}: why handshakes failed,
  // by HandshakeFailureReason (relay/transport/tls.h); preheated.
  metrics::CounterVec& tls_handshake_failures;
};

const RelayMetrics& Metrics();

}  // namespace vorn::relay
