// The relay-map parser: clients read a map that an operator publishes, from
// a file or a download, so any bytes at all.
//
// Input: the map's text.
//
// Checked: a text is accepted or refused, never more; a refusal begins
// "relay map: "; an accepted map holds 1 to 1,000 relays with a region and
// a host:port address each, no address twice (the host compared without
// case), every relay found at its address and among the relays of its
// region, whose first is the region's Find, each region listed once by
// Regions; and it is the same map when written back out as JSON and parsed
// again.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "client/relay_map.h"
#include "protocol/popkey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = client::ParseRelayMap(text);
  if (!map) {
    FUZZ_CHECK(map.error().message().starts_with("relay map: "));
    return 0;
  }
  FUZZ_CHECK(!map->relays.empty() && map->relays.size() <= client::kMaxRelays);
  std::set<std::string> regions, addrs;
  boost::json::array out;
  for (const auto& r : map->relays) {
    FUZZ_CHECK(!r.region.empty() && !r.addr.empty() && !r.stun.empty());
    regions.insert(r.region);
    std::string lower = r.addr;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(addrs.insert(lower).second);
    FUZZ_CHECK(map->FindAddr(r.addr) == &r);
    const auto of = map->RelaysOf(r.region);
    FUZZ_CHECK(!of.empty() && map->Find(r.region) == of.front());
    FUZZ_CHECK(std::count(of.begin(), of.end(), &r) == 1);
    for (const auto* o : of) FUZZ_CHECK(o->region == r.region);
    boost::json::object o;
    o["region"] = r.region;
    o["addr"] = r.addr;
    o["stun"] = r.stun;
    o["tls"] = r.tls;
    o["server_name"] = r.server_name;
    if (r.relay_key) o["relay_key"] = protocol::EncodeBase64(*r.relay_key);
    out.push_back(std::move(o));
  }
  const auto listed = map->Regions();
  FUZZ_CHECK(listed.size() == regions.size() && std::set<std::string>(listed.begin(), listed.end()) == regions);
  boost::json::object doc;
  doc["relays"] = std::move(out);
  auto again = client::ParseRelayMap(boost::json::serialize(doc));
  FUZZ_CHECK(again.has_value() && again->relays.size() == map->relays.size());
  for (std::size_t i = 0; i < map->relays.size(); ++i) {
    const auto& a = map->relays[i];
    const auto& b = again->relays[i];
    FUZZ_CHECK(a.region == b.region && a.addr == b.addr && a.stun == b.stun && a.tls == b.tls &&
               a.server_name == b.server_name && a.relay_key == b.relay_key);
  }
  return 0;
}
