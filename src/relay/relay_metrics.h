// The relay's metric families, declared in the process-wide registry the
// first time Metrics() is called (the program calls it at process
// initialisation, before reading its command line), with every series the
// relay uses present at 0 from the start. The TLS and certificate families
// are the transport's alone (TransportMetricsOf() in
// relay/transport/transport_metrics.h); Metrics() declares them too, in
// their place among the relay's. The references stay valid for the life of
// the process and are safe to update from any thread.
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
  metrics::Counter& pop_grace_accept;
  metrics::Counter& pop_reject;
  metrics::Counter& pop_proof_timeout;
  metrics::Counter& pop_verify_fail;
  // qel_vorn_clients_replaced_total: registrations that took a registered
  // key over from another connection.
  metrics::Counter& clients_replaced;

  // Children the hot paths use.
  metrics::Counter& packets_ingress;
  metrics::Counter& packets_egress;
  metrics::Counter& bytes_ingress;
  metrics::Counter& bytes_egress;
  metrics::Counter& drop_unknown_peer;
  metrics::Counter& drop_client_disconnected;
  metrics::Counter& drop_slow_client;
};

const RelayMetrics& Metrics();

}  // namespace vorn::relay
