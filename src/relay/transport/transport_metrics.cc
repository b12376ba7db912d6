/*
 * Registers the TLS and certificate metric families and hands out one shared bundle of references
 * to them. The first TransportMetricsOf() call runs Declare(), and later calls return the same
 * object.
 */
#include "relay/transport/transport_metrics.h"

#include "metrics/named_opts.h"

namespace vorn::relay {

namespace {

constexpr auto& O = metrics::NamedOpts;

TransportMetrics* Declare() {
  using namespace metrics;
  auto& tls = MustNewCounterVec(
      O("qel_vorn_tls_handshakes_total", "TLS handshakes by outcome (only counted when --tls-cert is set)."), {"result"});
  auto& tls_failures = MustPreheatCounterVec(
      O("qel_vorn_tls_handshake_failures_total",
        "TLS handshakes that failed, by reason (timeout, plain_tcp: the client did not speak TLS, version_or_cipher: "
        "no protocol version or cipher in common, other)."),
      "reason", {"timeout", "plain_tcp", "version_or_cipher", "other"});
  auto& cert_expiry = MustNewGauge(
      O("qel_vorn_tls_cert_expiry_timestamp_seconds",
        "Expiry time (notAfter, Unix seconds) of the TLS certificate being served; 0 when TLS is off."));
  auto& cert_reload = MustPreheatCounterVec(
      O("qel_vorn_cert_reload_total", "Certificate reloads (on SIGHUP and on a change found by the periodic file check), by outcome."), "result", {"ok", "error"});
  // Unlike the preheated families, this one was declared without label values, so these two
  // lookups are what bring its series into being.
  auto& t_ok = tls.WithLabelValues({"ok"});
  auto& t_err = tls.WithLabelValues({"error"});
  return new TransportMetrics{tls,  cert_reload, t_ok, t_err, cert_reload.WithLabelValues({"ok"}),
                              cert_reload.WithLabelValues({"error"}), tls_failures, cert_expiry};
}

}  // namespace

const TransportMetrics& TransportMetricsOf() {
  // Initialised once, even when threads race on the first call. The object is never deleted, so
  // code still running during static destruction can use it.
  static const TransportMetrics* m = Declare();
  return *m;
}

}  // namespace vorn::relay
