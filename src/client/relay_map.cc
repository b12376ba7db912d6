#include "client/relay_map.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "asio/net.h"
#include "common/format.h"
#include "protocol/popkey.h"

namespace vorn::client {

namespace json = boost::json;

const RelayInfo* RelayMap::Find(std::string_view region) const {
  for (const auto& r : relays)
    if (r.region == region) return &r;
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
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (!arr[i].is_object()) return std::unexpected(Error::New(fmt::format("relay map: relays[{}]: must be an object", i)));
    const json::object& o = arr[i].get_object();
    RelayInfo r;
    auto region = StringField(o, i, "region");
    if (!region) return std::unexpected(region.error());
    if (!*region) return std::unexpected(FieldError(i, "region", "missing"));
    r.region = **region;
    for (std::size_t j = 0; j < map.relays.size(); ++j) {
      if (map.relays[j].region == r.region) {
        return std::unexpected(FieldError(i, "region", fmt::format("{} repeats relays[{}]", Quote(r.region), j)));
      }
    }
    auto addr = StringField(o, i, "addr");
    if (!addr) return std::unexpected(addr.error());
    if (!*addr) return std::unexpected(FieldError(i, "addr", "missing"));
    auto hp = SplitHostPort(**addr);
    if (!hp) return std::unexpected(Error::Wrap(fmt::format("relay map: relays[{}].addr", i), hp.error()));
    if (hp->host.empty()) return std::unexpected(FieldError(i, "addr", "needs a host"));
    r.addr = **addr;
    // A host for a default: an IPv6 literal gets its brackets back.
    std::string host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;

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
