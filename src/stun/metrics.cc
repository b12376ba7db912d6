#include "stun/metrics.h"

namespace vorn::stun {

namespace {

StunMetrics Declare() {
  metrics::Opts served_opts;
  served_opts.name = "qel_vorn_stun_bindings_served_total";
  served_opts.help = "STUN BINDING requests answered with a XOR-MAPPED-ADDRESS reply.";
  metrics::Counter& served = metrics::MustNewCounter(std::move(served_opts));

  metrics::Opts drops_opts;
  drops_opts.name = "qel_vorn_stun_drops_total";
  drops_opts.help = "STUN datagrams dropped silently, by reason.";
  metrics::CounterVec& drops = metrics::MustPreheatCounterVec(
      std::move(drops_opts), "reason", {"malformed", "not_binding", "rate_limited", "overflow", "build_error", "send_buffer_full"});
  return StunMetrics{
      .bindings_served = served,
      .drops = drops,
      .drop_malformed = drops.WithLabelValues({"malformed"}),
      .drop_not_binding = drops.WithLabelValues({"not_binding"}),
      .drop_rate_limited = drops.WithLabelValues({"rate_limited"}),
      .drop_overflow = drops.WithLabelValues({"overflow"}),
      .drop_build_error = drops.WithLabelValues({"build_error"}),
      .drop_send_buffer_full = drops.WithLabelValues({"send_buffer_full"}),
  };
}

}  // namespace

const StunMetrics& Metrics() {
  static const StunMetrics m = Declare();
  return m;
}

}  // namespace vorn::stun
