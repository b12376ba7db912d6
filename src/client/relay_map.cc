#include "client/relay_map.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <cctype>

#include "asio/net.h"
#include "common/format.h"
#include "protocol/popkey.h"

namespace vorn::client {

namespace json = boost::json;

namespace {

// An address as compared for repeats: the host in lower case and the port;
// nothing for text that is no host:port.
std::optional<std::string> AddrKey(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::nullopt;
  std::string key = hp->host + " " + hp->port;
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return key;
}

}  // namespace

const RelayInfo* RelayMap::Find(std::string_view region) const {
  for (const auto& r : relays)
    if (r.region == region) return &r;
  return nullptr;
}

std::vector<const RelayInfo*> RelayMap::RelaysOf(std::string_view region) const {
  std::vector<const RelayInfo*> out;
  for (const auto& r : relays)
    if (r.region == region) out.push_back(&r);
  return out;
}

std::vector<std::string> RelayMap::Regions() const {
  std::vector<std::string> out;
  for (const auto& r : relays)
    if (std::find(out.begin(), out.end(), r.region) == out.end()) out.push_back(r.region);
  return out;
}

const RelayInfo* RelayMap::FindAddr(std::string_view addr) const {
  auto want = AddrKey(addr);
  if (!want) return nullptr;
  for (const auto& r : relays)
    if (AddrKey(r.addr) == want) return &r;
  return nullptr;
}

namespace {

Error FieldError(std::size_t i, std::string_view field, std::string_view what) {
  return Error::New(fmt::format("relay map: relays[{}].{}: {}", i, field, what));
}

// A required or optional string field; an empty string counts as missing.
std::expected<std::optional<std::string>, Error> StringField(const json::object& o, std::size_t i,
                                                             std::string_view field) {
  const json::value* v = o.if_contains(field);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(FieldError(i, field, "must be a string"));
  const json::string& s = v->get_string();
  if (s.empty()) return std::unexpected(FieldError(i, field, "must not be empty"));
  return std::string(s.data(), s.size());
}

// The lowest index whose value repeats an earlier one, with the first index
// of that value; O(n log n).
std::optional<std::pair<std::size_t, std::size_t>> FirstRepeat(const std::vector<std::string>& values) {
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::optional<std::pair<std::size_t, std::size_t>> best;
  std::size_t first = 0;  // where the current group of equal values starts
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (values[order[k - 1]] != values[order[k]]) {
      first = k;
      continue;
    }
    // order[k] repeats the group's first entry (a group is in index order).
    std::size_t i = order[k];
    if (!best || i < best->first) best = std::pair{i, order[first]};
  }
  return best;
}

}  // namespace

std::expected<RelayMap, Error> ParseRelayMap(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return std::unexpected(Error::New(fmt::format("relay map: invalid JSON: {}", ec.message())));
  if (!doc.is_object()) return std::unexpected(Error::New("relay map: must be a JSON object"));
  const json::value* list = doc.get_object().if_contains("relays");
  if (!list) return std::unexpected(Error::New("relay map: relays: missing"));
  if (!list->is_array()) return std::unexpected(Error::New("relay map: relays: must be an array"));
  if (list->get_array().empty()) return std::unexpected(Error::New("relay map: relays: no relay listed"));

  RelayMap map;
  const json::array& arr = list->get_array();
  if (arr.size() > kMaxRelays) {
    return std::unexpected(Error::New(fmt::format("relay map: relays: {} relays listed, at most {}", arr.size(), kMaxRelays)));
  }
  // Each relay's address as compared for repeats (AddrKey).
  std::vector<std::string> addr_keys;
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (!arr[i].is_object()) return std::unexpected(Error::New(fmt::format("relay map: relays[{}]: must be an object", i)));
    const json::object& o = arr[i].get_object();
    RelayInfo r;
    auto region = StringField(o, i, "region");
    if (!region) return std::unexpected(region.error());
    if (!*region) return std::unexpected(FieldError(i, "region", "missing"));
    r.region = **region;
    auto addr = StringField(o, i, "addr");
    if (!addr) return std::unexpected(addr.error());
    if (!*addr) return std::unexpected(FieldError(i, "addr", "missing"));
    auto hp = SplitHostPort(**addr);
    if (!hp) return std::unexpected(Error::Wrap(fmt::format("relay map: relays[{}].addr", i), hp.error()));
    if (hp->host.empty()) return std::unexpected(FieldError(i, "addr", "needs a host"));
    r.addr = **addr;
    addr_keys.push_back(*AddrKey(r.addr));
    // The host for a default, as the address writes it (brackets and all),
    // so that the default parses back to the same host.
    const std::string host = r.addr.substr(0, r.addr.rfind(':'));

    auto stun = StringField(o, i, "stun");
    if (!stun) return std::unexpected(stun.error());
    if (*stun) {
      auto shp = SplitHostPort(**stun);
      if (!shp) return std::unexpected(Error::Wrap(fmt::format("relay map: relays[{}].stun", i), shp.error()));
      r.stun = **stun;
    } else {
      r.stun = host + ":3478";
    }
    if (const json::value* t = o.if_contains("tls"); t && !t->is_null()) {
      if (!t->is_bool()) return std::unexpected(FieldError(i, "tls", "must be true or false"));
      r.tls = t->get_bool();
    }
    auto sn = StringField(o, i, "server_name");
    if (!sn) return std::unexpected(sn.error());
    r.server_name = *sn ? **sn : hp->host;
    auto rk = StringField(o, i, "relay_key");
    if (!rk) return std::unexpected(rk.error());
    if (*rk) {
      auto key = protocol::DecodeKey32(**rk, "relay key");
      if (!key) return std::unexpected(Error::Wrap(fmt::format("relay map: relays[{}].relay_key", i), key.error()));
      r.relay_key = *key;
    }
    map.relays.push_back(std::move(r));
  }
  // A repeated address, found by sorting: the repeat of lowest index is
  // reported, naming the entry it repeats. Regions may repeat: a region may
  // list several relays.
  if (auto addr_dup = FirstRepeat(addr_keys)) {
    auto [i, j] = *addr_dup;
    return std::unexpected(FieldError(
        i, "addr", fmt::format("{} repeats relays[{}] ({}): one relay listed twice", Quote(map.relays[i].addr), j,
                               Quote(map.relays[j].region))));
  }
  return map;
}

std::expected<RelayMap, Error> ReadRelayMap(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(Error::Wrap(fmt::format("relay map {}", path),
                                       Error::FromCode(std::error_code(errno, std::generic_category()))));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto m = ParseRelayMap(ss.str());
  if (!m) return std::unexpected(Error::Wrap(fmt::format("relay map {}", path), m.error()));
  return m;
}

}  // namespace vorn::client
