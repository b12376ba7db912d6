// The relay map: the one file an operator publishes to the clients of a
// fleet of relays, naming every relay, its region and how to reach it:
//
//   {"relays": [{"region": "eu-west", "addr": "relay-1.example.net:8443",
//                "stun": "relay-1.example.net:3478", "tls": true,
//                "server_name": "relay-1.example.net",
//                "relay_key": "<Base64>"}, ...]}
//
// `region` and `addr` are required; `stun` defaults to the host of `addr` on
// port 3478, `tls` to false, `server_name` to the host of `addr`;
// `relay_key`, when present, is the relay's proof-of-possession public key
// that its challenge must carry. Fields not named here are ignored, so maps
// can grow.
//
// A region may list several relays: the relays of one region share their
// clients' keys (over the backplane), so a peer reaches a client of the
// region through any of them, and a client that loses its relay can move to
// another of the same region without its peers learning anything new. A map
// of one relay per region is the special case. Addresses are unique within
// a map (host compared without case, and port): two entries for one relay
// would let a connection made for one entry replace the registration made
// for the other. At most kMaxRelays relays.
//
// Pure functions and plain data: parsing does no I/O (ReadRelayMap reads
// the file and should not run on an event loop). A RelayMap is a value; its
// const members may be called from any thread while nobody modifies it, and
// the pointers they return point into `relays`, valid while it is unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "protocol/pop.h"

namespace vorn::client {

inline constexpr std::size_t kMaxRelays = 1000;

struct RelayInfo {
  std::string region;
  std::string addr;         // "host:port" of the relay's TCP or TLS listener
  std::string stun;         // "host:port" of its STUN responder
  bool tls = false;
  std::string server_name;  // the TLS name to verify and send as SNI
  std::optional<protocol::Key32> relay_key;
};

struct RelayMap {
  std::vector<RelayInfo> relays;  // in the map's order

  // The first relay of `region` in the map's order, or null: the relay of a
  // region that lists one.
  const RelayInfo* Find(std::string_view region) const;

  // Every relay of `region`, in the map's order; empty for a region the map
  // does not name. Linear in the size of the map.
  std::vector<const RelayInfo*> RelaysOf(std::string_view region) const;

  // The regions the map names, each once, in the order of their first
  // relay.
  std::vector<std::string> Regions() const;

  // The relay listed at `addr`, comparing as the parser does (host without
  // case, and port), or null, also when `addr` is no host:port.
  const RelayInfo* FindAddr(std::string_view addr) const;
};

// Parses a map. At least one relay is required. Errors name the relay by
// its index and the field: "relay map: relays[2].addr: missing",
// "relay map: relays[0].tls: must be true or false", "relay map:
// relays[4].addr: \"h:1\" repeats relays[0] (\"eu\"): one relay listed
// twice" (the repeat of lowest index, naming the entry it repeats), "relay map:
// relays: 1001 relays listed, at most 1000", "relay map: invalid JSON:
// <parser's text>".
std::expected<RelayMap, Error> ParseRelayMap(std::string_view json);

// Reads and parses the file at `path`; errors are "relay map <path>:
// <cause>".
std::expected<RelayMap, Error> ReadRelayMap(const std::string& path);

}  // namespace vorn::client
