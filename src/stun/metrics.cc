/*
 * Declares the STUN responder's metric families and resolves their fixed label values to counters
 * up front. Metrics() does this on its first call and returns the same bundle afterwards, so the
 * responder can bump a drop or unsent counter directly, without a label lookup for each datagram.
 */
#include "stun/metrics.h"

#include "metrics/named_opts.h"

namespace vorn::stun {

namespace {

constexpr auto& O = metrics::NamedOpts;

StunMetrics Declare() {
  metrics::Counter& served = metrics::MustNewCounter(
      O("qel_vorn_stun_bindings_served_total", "STUN BINDING requests answered with a XOR-MAPPED-ADDRESS reply."));
  metrics::CounterVec& drops =
      metrics::MustPreheatCounterVec(O("qel_vorn_stun_drops_total", "STUN datagrams dropped silently, by reason."),
                                     "reason", {"malformed", "not_binding", "rate_limited", "overflow", "build_error"});
  metrics::CounterVec& unsent = metrics::MustPreheatCounterVec(
      O("qel_vorn_stun_replies_unsent_total",
        "STUN replies built but not sent, by reason (send_buffer_full: dropped rather than waited for)."),
      "reason", {"send_buffer_full", "send_error"});
  // These strings must match what TransientReadReason returns, because the read loop passes its
  // result as the label value. A reason added there but not here would have no preheated series.
  metrics::CounterVec& retries = metrics::MustPreheatCounterVec(
      O("qel_vorn_stun_read_retries_total",
        "Transient read errors of the STUN socket, retried after a short back-off, by errno."),
      "reason", {"enobufs", "enomem", "eintr", "econnrefused", "ehostunreach", "enetunreach", "icmp_other"});
  metrics::Gauge& serving = metrics::MustNewGauge(
      O("qel_vorn_stun_serving",
        "1 while the STUN responder answers on its socket; 0 when it is disabled or stopped by a read error."));
  // Designated initialisers must follow the member order of StunMetrics, so a new field goes at
  // the same position in both.
  return StunMetrics{
      .bindings_served = served,
      .drops = drops,
      .drop_malformed = drops.WithLabelValues({"malformed"}),
      .drop_not_binding = drops.WithLabelValues({"not_binding"}),
      .drop_rate_limited = drops.WithLabelValues({"rate_limited"}),
      .drop_overflow = drops.WithLabelValues({"overflow"}),
      .drop_build_error = drops.WithLabelValues({"build_error"}),
      .unsent = unsent,
      .unsent_send_buffer_full = unsent.WithLabelValues({"send_buffer_full"}),
      .unsent_send_error = unsent.WithLabelValues({"send_error"}),
      .read_retries = retries,
      .serving = serving,
  };
}

}  // namespace

const StunMetrics& Metrics() {
  // Held by value: the struct contains nothing but references, so no destructor runs for it at
  // exit.
  static const StunMetrics m = Declare();
  return m;
}

}  // namespace vorn::stun
