/*
 * Registers the relay's metrics and keeps references to them in one RelayMetrics object. Declare
 * runs once, on the first Metrics() call: it declares the families in a fixed order, with the
 * transport's in the middle, then creates the labelled series and bundles everything. Callers
 * update counters through the stored references, so the hot paths need no lookup by label.
 */
#include "relay/relay_metrics.h"

#include "metrics/named_opts.h"

namespace vorn::relay {

namespace {

constexpr auto& O = metrics::NamedOpts;

RelayMetrics* Declare() {
  using namespace metrics;
  auto& clients = MustNewGauge(O("qel_vorn_clients_active", "Number of clients currently registered with this VORN instance."));
  auto& packets = MustNewCounterVec(
      O("qel_vorn_packets_forwarded_total",
        "Forwarded packets by direction (ingress=received from client, egress=sent to client)."),
      {"direction"});
  auto& bytes = MustNewCounterVec(
      O("qel_vorn_bytes_forwarded_total",
        "Forwarded bytes by direction (ingress=received from client, egress=sent to client)."),
      {"direction"});
  auto& dropped = MustNewCounterVec(
      O("qel_vorn_dropped_packets_total", "Packets dropped (received as SEND but not forwarded), by reason."),
      {"reason"});
  auto& reg_timeout = MustNewCounter(O("qel_vorn_register_timeout_total",
                                       "Connections closed because REGISTER did not arrive before the registration deadline."));
  // Unlike the other labelled families, this one gets its series at declaration, from the list of
  // reasons given here.
  auto& accept_retry = MustPreheatCounterVec(
      O("qel_vorn_accept_retry_total", "Accept errors ridden out instead of ending the listener, by reason: with back-off for running out of "
         "descriptors, buffers or memory; at once for a network error of one new connection (pending_net_error)."),
      "reason", {"emfile", "enfile", "enobufs", "enomem", "etimedout", "pending_net_error"});
  (void)TransportMetricsOf();  // the transport's families, in this place
  auto& grace = MustNewCounter(O("qel_vorn_pop_grace_accept_total", "REGISTERs admitted in grace mode without a valid PoP."));
  auto& reject = MustNewCounter(O("qel_vorn_pop_reject_total", "REGISTERs rejected in enforce mode for missing/invalid PoP."));
  // DoPoP raises this together with the reject counter, so a proof that times out shows in both;
  // the same holds for a failed verification below.
  auto& proof_timeout = MustNewCounter(O("qel_vorn_pop_proof_timeout_total",
                                         "Enforce-mode registrations dropped because REGISTER_PROOF did not arrive in time."));
  // DoPoP also counts a proof frame of the wrong length here, before VerifyPoP is reached.
  auto& verify_fail = MustNewCounter(O("qel_vorn_pop_verify_fail_total", "Proofs present but failing VerifyPoP."));
  auto& replaced = MustNewCounter(O("qel_vorn_clients_replaced_total",
                                    "Registered clients closed because a new registration took over their key."));

  // The series of the labelled families that are not preheated, created
  // once every family is declared.
  auto& p_in = packets.WithLabelValues({"ingress"});
  // RouteBatch adds the egress counts in one step at each flush, so they trail the frames already
  // queued.
  auto& p_out = packets.WithLabelValues({"egress"});
  auto& b_in = bytes.WithLabelValues({"ingress"});
  // Routing counts the sender's key plus the data, without the frame header: 100 bytes of data add
  // 132.
  auto& b_out = bytes.WithLabelValues({"egress"});
  // Also raised by RouteSend for a payload too short to hold a destination key.
  auto& d_unknown = dropped.WithLabelValues({"unknown_peer"});
  auto& d_disc = dropped.WithLabelValues({"client_disconnected"});
  // Raised when a receiver refuses a frame, or when the RouteSend that never waits finds no room
  // even after its flush.
  auto& d_slow = dropped.WithLabelValues({"slow_client"});
  // Initialised by position, so this order must match the members of RelayMetrics. Many neighbours
  // share a type, and swapping two of them would compile and silently count under the wrong name.
  return new RelayMetrics{clients,
                          packets,
                          bytes,
                          dropped,
                          reg_timeout,
                          accept_retry,
                          grace,
                          reject,
                          proof_timeout,
                          verify_fail,
                          replaced,
                          p_in,
                          p_out,
                          b_in,
                          b_out,
                          d_unknown,
                          d_disc,
                          d_slow};
}

}  // namespace

// The static is initialised exactly once even when threads race on the first call, and the object
// is never deleted, so the reference outlives every caller.
const RelayMetrics& Metrics() {
  static const RelayMetrics* m = Declare();
  return *m;
}

}  // namespace vorn::relay
