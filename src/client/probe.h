// Measuring how far away each relay of a fleet is.
//
// A relay is measured by STUN binding requests to its `stun` address: a few
// requests one after another, each waiting at most `stun_timeout`, and the
// median round trip of those answered. The answer also carries the address
// the relay saw the request come from: the client's public address. A
// relay whose STUN responder does not answer at all is measured by the time
// to connect to its `addr` (a TCP connect, closed at once; no TLS, no
// registration).
//
// ProbeRelays measures the relays of a map concurrently, at most
// kMaxConcurrentProbes at a time; each relay's measurement is bounded
// (a name lookup within connect_timeout, probes × stun_timeout, then
// connect_timeout), so the whole is too. Runs on the caller's executor;
// nothing blocks a thread (names are looked up off the event loop, see
// LookupHost in stream.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "client/relay_map.h"
#include "common/error.h"

namespace vorn::client {

struct ProbeOptions {
  int stun_probes = 3;
  std::chrono::steady_clock::duration stun_timeout = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(2);
  // The local IP address STUN requests are sent from; empty: the system
  // chooses. (A relay answers each source address at a limited rate, so
  // many clients on one machine need addresses of their own, e.g. from
  // 127.0.0.0/8, to be measured at once.)
  std::string local_address;
};

struct ProbeResult {
  std::string region;
  enum class Method { kNone, kStun, kConnect };
  Method method = Method::kNone;
  // The measured round trip; empty when the relay could not be reached, and
  // then `error` says why.
  std::optional<std::chrono::steady_clock::duration> rtt;
  Error error;
  // The public address STUN reported ("1.2.3.4:5678"), when it answered.
  std::string public_addr;

  bool reachable() const { return rtt.has_value(); }
};

inline constexpr std::size_t kMaxConcurrentProbes = 64;

awaitable<ProbeResult> ProbeRelay(const RelayInfo& relay, ProbeOptions opts);

// One result per relay, in the map's order.
awaitable<std::vector<ProbeResult>> ProbeRelays(const RelayMap& map, ProbeOptions opts);

// The index of the reachable result with the lowest round trip, earlier
// entries winning ties; empty when none is reachable.
std::optional<std::size_t> Fastest(const std::vector<ProbeResult>& results);

// STUN wire forms the probe uses; pure, exposed for tests.
namespace stun_probe {
// A 20-byte binding request with the transaction id `tid`.
std::array<std::uint8_t, 20> BindingRequest(const std::array<std::uint8_t, 12>& tid);
// The XOR-MAPPED-ADDRESS of a binding success response to `tid`, as
// "host:port"; an error for anything else ("not a binding success
// response", "transaction id mismatch", "no XOR-MAPPED-ADDRESS").
std::expected<std::string, Error> ParseBindingResponse(std::span<const std::uint8_t> datagram,
                                                       const std::array<std::uint8_t, 12>& tid);
}  // namespace stun_probe

}  // namespace vorn::client
