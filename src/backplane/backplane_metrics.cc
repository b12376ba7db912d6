/*
 * Declares the backplane's gauges and counters once and hands out one shared set of references to
 * them. The first call of BackplaneMetrics() runs Declare(), which picks a child counter for each
 * label value; later calls return the same set, so an update needs no lookup by label.
 */
#include "backplane/backplane_metrics.h"

#include "metrics/named_opts.h"

namespace vorn::backplane {

namespace {

constexpr auto& O = metrics::NamedOpts;

BackplaneMetricsSet* Declare() {
  using namespace metrics;
  auto& up = MustNewGauge(O("qel_vorn_backplane_up", "1 while this relay is connected to NATS, 0 otherwise."));
  auto& relays = MustNewGauge(O("qel_vorn_backplane_relays", "Other relays this relay hears from through NATS."));
  auto& keys = MustNewGauge(O("qel_vorn_backplane_remote_keys", "Keys that other relays hold, as this relay knows them."));
  // Each label value is spelled again where the set is built, so a new one needs a change in both
  // places and a field in BackplaneMetricsSet.
  auto& packets = MustPreheatCounterVec(
      O("qel_vorn_backplane_packets_total", "Packets that crossed to (out) or from (in) another relay, by direction."),
      "direction", {"out", "in"});
  auto& bytes = MustPreheatCounterVec(
      O("qel_vorn_backplane_bytes_total", "Bytes of the batches published to (out) or received from (in) other relays."),
      "direction", {"out", "in"});
  auto& dropped = MustPreheatCounterVec(
      O("qel_vorn_backplane_dropped_packets_total", "Packets to or from other relays that were dropped, by reason."),
      "reason", {"backplane_down", "publish_buffer_full", "malformed", "slow_consumer"});
  auto& claims = MustPreheatCounterVec(
      O("qel_vorn_backplane_claims_dropped_total", "Key claims and releases not stored or not published, by reason."),
      "reason", {"table_full", "buffer_full"});
  // Positional, in the field order of BackplaneMetricsSet. Neighbours share a type, so swapping
  // out and in would still compile and count under the wrong label.
  return new BackplaneMetricsSet{up,
                                 relays,
                                 keys,
                                 packets.WithLabelValues({"out"}),
                                 packets.WithLabelValues({"in"}),
                                 bytes.WithLabelValues({"out"}),
                                 bytes.WithLabelValues({"in"}),
                                 dropped.WithLabelValues({"backplane_down"}),
                                 dropped.WithLabelValues({"publish_buffer_full"}),
                                 dropped.WithLabelValues({"malformed"}),
                                 dropped.WithLabelValues({"slow_consumer"}),
                                 claims.WithLabelValues({"table_full"}),
                                 claims.WithLabelValues({"buffer_full"})};
}

}  // namespace

const BackplaneMetricsSet& BackplaneMetrics() {
  // C++ runs this initialiser once even when threads race to the first call. The set is never
  // deleted, so no destructor ends it at exit.
  static const BackplaneMetricsSet* m = Declare();
  return *m;
}

}  // namespace vorn::backplane
