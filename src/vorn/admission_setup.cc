/*
 * Registers the admission flags, turns their parsed values into the relay's admission record, and
 * swaps in a fresh allow list while the relay runs. The flags are held as pointers that
 * BuildAdmission dereferences, so the command line must be parsed between the two calls.
 * BuildAdmission sets the first list before it hands the record out. ReloadAllowList works on a
 * live record and also needs the server, because clients already registered have to be checked
 * against the new list.
 */
#include "vorn/admission_setup.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "asio/net.h"
#include "common/log.h"

namespace vorn::app {

AdmissionFlags DefineAdmissionFlags(FlagSet& flags) {
  AdmissionFlags a;
  a.allow_keys = flags.String("allow-keys", Env("VORN_ALLOW_KEYS"),
                              "file of the public keys allowed to register, one per line (Base64 or hex); read again "
                              "on SIGHUP; empty allows every key; env VORN_ALLOW_KEYS");
  a.client_burst = flags.Uint("client-burst", 0,
                              "bytes a client may send at once before --client-rate applies (default: the larger of "
                              "the rate and one maximal frame, 65542)");
  a.client_rate = flags.Uint("client-rate", 0,
                             "bytes per second each registered client may send; a client over it is not read until "
                             "it is back under it; 0 means no limit");
  a.max_clients = flags.Uint("max-clients", 0, "registered clients at most; 0 means no cap");
  a.max_conns_per_ip = flags.Uint("max-conns-per-ip", 0,
                                  "open connections per source address (IPv4 address or IPv6 /64) at most; 0 means no "
                                  "cap");
  return a;
}

std::expected<std::shared_ptr<relay::Admission>, Error> BuildAdmission(const AdmissionFlags& flags,
                                                                        bool pop_enforce) {
  relay::AdmissionLimits limits;
  limits.max_clients = *flags.max_clients;
  limits.max_conns_per_ip = *flags.max_conns_per_ip;
  limits.client_rate = *flags.client_rate;
  limits.client_burst = *flags.client_burst;
  // Checked before the null return below, whose condition leaves the burst out: a burst of 70000
  // with nothing else set would otherwise give no record and no message.
  if (limits.client_burst != 0 && limits.client_rate == 0) {
    return std::unexpected(Error::New("--client-burst needs --client-rate"));
  }
  const std::string& path = *flags.allow_keys;
  if (path.empty() && limits.max_clients == 0 && limits.max_conns_per_ip == 0 && limits.client_rate == 0) {
    return std::shared_ptr<relay::Admission>();
  }
  auto admission = std::make_shared<relay::Admission>(limits);
  if (!path.empty()) {
    auto list = relay::LoadAllowList(path);
    // A list that cannot be loaded fails the whole build, so no record is returned without the
    // list that was asked for.
    if (!list) return std::unexpected(list.error());
    log::Printf("vorn allow-keys: {} keys loaded from {}; send SIGHUP to reload", list->size(), path);
    if (!pop_enforce) {
      log::Print(
          "vorn: warning: --allow-keys without --pop-enforce: any client can register under a listed key without "
          "proving it holds the private key");
    }
    admission->SetAllowList(std::make_shared<const relay::AllowList>(std::move(*list)));
  }
  if (limits.max_clients != 0 || limits.max_conns_per_ip != 0 || limits.client_rate != 0) {
    // The burst is read from the record because a flag value of 0 stands for a default; without a
    // rate it is logged as 0.
    log::Printf("vorn admission limits: max-clients={} max-conns-per-ip={} client-rate={} client-burst={}",
                limits.max_clients, limits.max_conns_per_ip, limits.client_rate,
                limits.client_rate != 0 ? admission->client_burst() : 0);
  }
  return admission;
}

Error ReloadAllowList(relay::Admission& admission, relay::Server& server, const std::string& path) {
  // One reload at a time.
  static std::mutex reload_mu;
  // Held across load, swap and disconnect, so a slower reload cannot put an older reading of the
  // file over a newer one.
  std::lock_guard reload_lock(reload_mu);
  const relay::AdmissionMetrics& m = relay::Admission::Metrics();
  auto loaded = relay::LoadAllowList(path);
  if (!loaded) {
    m.reload_error.Inc();
    log::Printf("vorn: allow-keys reload failed: {}", loaded.error().message());
    return loaded.error();
  }
  // Shared, because the list is still needed after it is handed over: the disconnect check and the
  // final log line read this same object.
  auto list = std::make_shared<const relay::AllowList>(std::move(*loaded));
  // The swap comes before the disconnect pass. In the other order, a client with a removed key
  // could register between the two and stay connected.
  admission.SetAllowList(list);
  // Clients registered from here on are checked against the new list (or
  // caught by StillListed); those already registered are found here.
  std::size_t dropped = server.DisconnectIf([&list](const protocol::PeerKey& k) { return !list->Contains(k); });
  m.delisted.Add(dropped);
  m.reload_ok.Inc();
  log::Printf("vorn allow-keys reloaded from {}: {} keys, {} clients disconnected", path, list->size(), dropped);
  return Error();
}

}  // namespace vorn::app
