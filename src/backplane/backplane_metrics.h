// The backplane's metric families, declared in the process-wide registry
// the first time BackplaneMetrics() is called (the program calls it at
// process initialisation), every series it uses present at 0 from the
// start. The references live for the life of the process and are safe to
// update from any thread.
#pragma once

#include "metrics/registry.h"

namespace vorn::backplane {

struct BackplaneMetricsSet {
  metrics::Gauge& up;             // qel_vorn_backplane_up
  metrics::Gauge& relays;         // qel_vorn_backplane_relays
  metrics::Gauge& remote_keys;    // qel_vorn_backplane_remote_keys
  metrics::Counter& packets_out;  // qel_vorn_backplane_packets_total{direction="out"}
  metrics::Counter& packets_in;
  metrics::Counter& bytes_out;  // qel_vorn_backplane_bytes_total{direction="out"}
  metrics::Counter& bytes_in;
  // qel_vorn_backplane_dropped_packets_total{reason=...}
  metrics::Counter& drop_backplane_down;
  metrics::Counter& drop_publish_buffer_full;
  metrics::Counter& drop_malformed;
  metrics::Counter& drop_slow_consumer;
  // qel_vorn_backplane_claims_dropped_total{reason=...}
  metrics::Counter& claims_table_full;
  metrics::Counter& claims_buffer_full;
};

const BackplaneMetricsSet& BackplaneMetrics();

}  // namespace vorn::backplane
