// The relay map, the probe's STUN forms, the fleet client's pure rules, and
// the fleet client against relays served on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/fleet.h"
#include "client/keys.h"
#include "client/probe.h"
#include "client/relay_map.h"
#include "protocol/popkey.h"
#include "relay/harness.h"
#include "stun/codec.h"

namespace vorn::testing {
namespace {

using client::Clock;
using client::FleetClient;
using client::FleetEvent;
using client::FleetOptions;
using client::RelayMap;

// ---------------------------------------------------------------------------
// The relay map

TEST(RelayMap, FieldsAndDefaults) {
  auto key = *protocol::GeneratePrivateKey();
  std::string json = R"({"version": 7, "relays": [
      {"region": "eu-west", "addr": "relay-1.example.net:8443", "stun": "stun.example.net:3479", "tls": true,
       "server_name": "relays.example.net", "relay_key": ")" +
                     client::KeyBase64(key) + R"(", "weight": 3},
      {"region": "us", "addr": "10.0.0.2:443"},
      {"region": "v6", "addr": "[::1]:8443", "tls": false}]})";
  auto m = client::ParseRelayMap(json);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->relays.size(), 3u);
  const auto& a = m->relays[0];
  EXPECT_EQ(a.region, "eu-west");
  EXPECT_EQ(a.addr, "relay-1.example.net:8443");
  EXPECT_EQ(a.stun, "stun.example.net:3479");
  EXPECT_TRUE(a.tls);
  EXPECT_EQ(a.server_name, "relays.example.net");
  ASSERT_TRUE(a.relay_key.has_value());
  EXPECT_EQ(*a.relay_key, key);
  const auto& b = m->relays[1];
  EXPECT_EQ(b.stun, "10.0.0.2:3478");
  EXPECT_FALSE(b.tls);
  EXPECT_EQ(b.server_name, "10.0.0.2");
  EXPECT_FALSE(b.relay_key.has_value());
  EXPECT_EQ(m->relays[2].stun, "[::1]:3478");
  EXPECT_EQ(m->relays[2].server_name, "::1");
  EXPECT_EQ(m->Find("us"), &m->relays[1]);
  EXPECT_EQ(m->Find("nowhere"), nullptr);
}

TEST(RelayMap, ErrorsNameTheRelayAndField) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "relay map: invalid JSON: "},
      {"[1]", "relay map: must be a JSON object"},
      {"{}", "relay map: relays: missing"},
      {R"({"relays": {}})", "relay map: relays: must be an array"},
      {R"({"relays": []})", "relay map: relays: no relay listed"},
      {R"({"relays": [7]})", "relay map: relays[0]: must be an object"},
      {R"({"relays": [{"region": "a", "addr": "h:1"}, {"addr": "h:2"}]})", "relay map: relays[1].region: missing"},
      {R"({"relays": [{"region": "", "addr": "h:1"}]})", "relay map: relays[0].region: must not be empty"},
      {R"({"relays": [{"region": 5, "addr": "h:1"}]})", "relay map: relays[0].region: must be a string"},
      {R"({"relays": [{"region": "a"}]})", "relay map: relays[0].addr: missing"},
      {R"({"relays": [{"region": "a", "addr": "nohost"}]})", "relay map: relays[0].addr: "},
      {R"({"relays": [{"region": "a", "addr": ":8443"}]})", "relay map: relays[0].addr: needs a host"},
      {R"({"relays": [{"region": "a", "addr": "h:1", "tls": "yes"}]})", "relay map: relays[0].tls: must be true or false"},
      {R"({"relays": [{"region": "a", "addr": "h:1", "stun": "x"}]})", "relay map: relays[0].stun: "},
      {R"({"relays": [{"region": "a", "addr": "h:1", "relay_key": "AAAA"}]})", "relay map: relays[0].relay_key: "},
      {R"({"relays": [{"region": "a", "addr": "h:1"}, {"region": "b", "addr": "h:2"}, {"region": "a", "addr": "h:3"}]})",
       "relay map: relays[2].region: \"a\" repeats relays[0]"},
  };
  for (const auto& c : cases) {
    auto m = client::ParseRelayMap(c.json);
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_EQ(m.error().message().rfind(c.error, 0), 0u) << c.json << " gave " << m.error().message();
  }
  auto missing = client::ReadRelayMap("/nonexistent/map.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "relay map /nonexistent/map.json: No such file or directory");
}

// ---------------------------------------------------------------------------
// Pure rules and wire forms

TEST(FleetRules, FullJitterBackoffGrowsToTheCap) {
  using namespace std::chrono;
  const Clock::duration first = milliseconds(250), cap = seconds(4);
  EXPECT_EQ(client::FullJitterBackoff(0, first, cap, 0.0), Clock::duration(0));
  EXPECT_EQ(client::FullJitterBackoff(0, first, cap, 1.0), first);
  EXPECT_EQ(client::FullJitterBackoff(0, first, cap, 0.5), milliseconds(125));
  EXPECT_EQ(client::FullJitterBackoff(2, first, cap, 1.0), seconds(1));
  EXPECT_EQ(client::FullJitterBackoff(4, first, cap, 1.0), cap);
  EXPECT_EQ(client::FullJitterBackoff(1000, first, cap, 1.0), cap);
  EXPECT_EQ(client::FullJitterBackoff(1000, first, cap, 0.25), seconds(1));
}

TEST(FleetRules, ClearlyBetterNeedsRatioAndMargin) {
  using namespace std::chrono;
  struct Case {
    std::optional<Clock::duration> candidate, home;
    bool better;
  };
  const double ratio = 0.7;
  const auto margin = milliseconds(5);
  const std::vector<Case> cases = {
      {milliseconds(10), milliseconds(30), true},     // far better
      {milliseconds(20), milliseconds(21), false},    // similar: never moves
      {milliseconds(21), milliseconds(20), false},    // worse
      {microseconds(100), microseconds(400), false},  // ratio met, margin not
      {milliseconds(69), milliseconds(100), true},    // just under the ratio
      {milliseconds(71), milliseconds(100), false},   // just over it
      {std::nullopt, milliseconds(10), false},        // unreachable candidate
      {milliseconds(50), std::nullopt, false},        // unmeasured home: the round is skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client::ClearlyBetter(c.candidate, c.home, ratio, margin), c.better)
        << (c.candidate ? c.candidate->count() : -1) << " vs " << (c.home ? c.home->count() : -1);
  }
}

TEST(StunProbe, BindingRequestAndResponse) {
  std::array<std::uint8_t, 12> tid;
  for (std::size_t i = 0; i < tid.size(); ++i) tid[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto req = client::stun_probe::BindingRequest(tid);
  const std::array<std::uint8_t, 8> head = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), req.begin()));
  EXPECT_TRUE(std::equal(tid.begin(), tid.end(), req.begin() + 8));
  // The relay's decoder takes it as a binding request.
  auto dec = stun::Decode(req);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(stun::SplitType(dec->type).cls, stun::MessageClass::kRequest);

  // Answers built by the responder's codec.
  struct Case {
    std::vector<std::uint8_t> ip;
    std::uint16_t port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{203, 0, 113, 7}, 54321, "203.0.113.7:54321"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3478, "[2001:db8::1]:3478"},
  };
  for (const auto& c : cases) {
    stun::Reply reply;
    ASSERT_FALSE(reply.Build(stun::kTypeBindingSuccess, tid, c.ip, c.port));
    auto got = client::stun_probe::ParseBindingResponse(reply.Bytes(), tid);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    auto other = tid;
    other[0] ^= 1;
    auto mismatch = client::stun_probe::ParseBindingResponse(reply.Bytes(), other);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().message(), "transaction id mismatch");
  }
  auto as_request = client::stun_probe::ParseBindingResponse(req, tid);
  ASSERT_FALSE(as_request.has_value());
  EXPECT_EQ(as_request.error().message(), "not a binding success response");
}

// ---------------------------------------------------------------------------
// The fleet client against relays on 127.0.0.1

std::unique_ptr<RelayHarness> RelayIn(const std::string& region) {
  auto s = relay::Server::NewServer();
  s->RegionID = region;
  return std::make_unique<RelayHarness>(std::move(s));
}

// The client's event loop on a thread of its own; Run waits (bounded) for
// one operation.
class Loop {
 public:
  Loop() : thread_([this] { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    asio::post(io_, [this] { clients_.clear(); });
    thread_.join();
  }
  template <typename T>
  T Run(awaitable<T> op, std::chrono::seconds bound = 10s) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (f.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    return f.get();
  }
  // Starts a fleet client whose events are collected.
  FleetClient* Start(FleetOptions o) {
    auto r = Run(FleetClient::Start(std::move(o), [this](const FleetEvent& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    }));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return nullptr;
    FleetClient* c = r->get();
    Run([&]() -> awaitable<int> {
      clients_.push_back(std::move(*r));
      co_return 0;
    }());
    return c;
  }
  // The home region, read on the loop.
  std::string Home(FleetClient* c) {
    return Run([c]() -> awaitable<std::string> { co_return c->home() ? c->home()->region : ""; }());
  }
  std::vector<std::string> Open(FleetClient* c) {
    return Run([c]() -> awaitable<std::vector<std::string>> { co_return c->open_regions(); }());
  }
  std::vector<FleetEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool SawEvent(FleetEvent::Kind kind, const std::string& region) {
    for (const auto& e : Events())
      if (e.kind == kind && e.region == region) return true;
    return false;
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::unique_ptr<FleetClient>> clients_;
  std::mutex mu_;
  std::vector<FleetEvent> events_;
  std::thread thread_;
};

// A map of harness relays; STUN goes to a closed port, so latency is
// measured by connecting.
RelayMap MapOf(const std::vector<std::pair<std::string, int>>& relays) {
  RelayMap m;
  for (const auto& [region, port] : relays) {
    client::RelayInfo r;
    r.region = region;
    r.addr = "127.0.0.1:" + std::to_string(port);
    r.stun = "127.0.0.1:1";
    r.server_name = "127.0.0.1";
    m.relays.push_back(r);
  }
  return m;
}

FleetOptions Quick(RelayMap map) {
  FleetOptions o;
  o.map = std::move(map);
  o.private_key = *protocol::GeneratePrivateKey();
  o.probe.stun_probes = 1;
  o.probe.stun_timeout = 200ms;
  o.connect_timeout = 2s;
  o.backoff_first = 20ms;
  o.backoff_cap = 100ms;
  o.failover_within = 500ms;
  o.reprobe_interval = 0s;
  return o;
}

// Receives one RECV (bounded).
std::expected<client::FleetMessage, Error> ReceiveOne(Loop& loop, FleetClient* c) {
  return loop.Run([c]() -> awaitable<std::expected<client::FleetMessage, Error>> {
    co_return co_await client::WithTimeout(c->Receive(), 5s);
  }());
}

TEST(Fleet, ReachesPeersOnOtherHomesAndAnswersComeBackTheSameWay) {
  auto r1 = RelayIn("r1"), r2 = RelayIn("r2");
  auto map = MapOf({{"r1", r1->port()}, {"r2", r2->port()}});
  Loop loop;
  auto oa = Quick(map), ob = Quick(map);
  oa.pinned_home = "r1";
  ob.pinned_home = "r2";
  oa.idle_close = 300ms;
  FleetClient* a = loop.Start(oa);
  FleetClient* b = loop.Start(ob);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(loop.Home(a), "r1");
  EXPECT_EQ(loop.Home(b), "r2");
  EXPECT_TRUE(loop.SawEvent(FleetEvent::Kind::kHome, "r1"));
  const PeerKey ka = a->key(), kb = b->key();

  // a reaches b through b's home, opening a connection there.
  const std::vector<std::uint8_t> hello = {'h', 'i'};
  EXPECT_FALSE(loop.Run(a->Send(kb, "r2", hello)));
  EXPECT_EQ(loop.Open(a), (std::vector<std::string>{"r1", "r2"}));
  auto got = ReceiveOne(loop, b);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->region, "r2");
  EXPECT_EQ(got->from, ka);
  EXPECT_EQ(got->data, hello);

  // b answers through its own home, where a is registered too.
  EXPECT_FALSE(loop.Run(b->Send(ka, "", hello)));
  auto back = ReceiveOne(loop, a);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->region, "r2");
  EXPECT_EQ(back->from, kb);

  // An unknown region is refused; the connection to r2 closes once idle.
  Error unknown = loop.Run(a->Send(kb, "nowhere", hello));
  EXPECT_EQ(unknown.message(), "unknown region \"nowhere\"");
  EXPECT_TRUE(Eventually([&] { return loop.Open(a) == std::vector<std::string>{"r1"}; }, 3s));
  // Everything sent before a Flush has been routed when it returns.
  EXPECT_FALSE(loop.Run(a->Send(kb, "r2", hello)));
  EXPECT_FALSE(loop.Run(a->Flush(2s)));
}

TEST(Fleet, SkipsAMisroutedRelayAndSaysSo) {
  auto wrong = RelayIn("elsewhere"), right = RelayIn("r2");
  Loop loop;
  auto o = Quick(MapOf({{"r1", wrong->port()}, {"r2", right->port()}}));
  o.pinned_home = "r1";
  FleetClient* c = loop.Start(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(loop.Home(c), "r2");
  bool said = false;
  for (const auto& e : loop.Events()) {
    if (e.kind == FleetEvent::Kind::kMisrouted && e.region == "r1") {
      said = true;
      EXPECT_NE(e.error.message().find("reports region \"elsewhere\", want \"r1\": skipped as misrouted"),
                std::string::npos)
          << e.error.message();
    }
  }
  EXPECT_TRUE(said);
}

TEST(Fleet, FailsOverWhenTheHomeGoesAway) {
  auto r1 = RelayIn("r1"), r2 = RelayIn("r2");
  Loop loop;
  auto o = Quick(MapOf({{"r1", r1->port()}, {"r2", r2->port()}}));
  o.pinned_home = "r1";
  FleetClient* c = loop.Start(o);
  ASSERT_TRUE(c);
  ASSERT_EQ(loop.Home(c), "r1");
  r1.reset();  // the relay stops: its port refuses from now on
  ASSERT_TRUE(Eventually([&] { return loop.Home(c) == "r2"; }, 5s));
  EXPECT_TRUE(loop.SawEvent(FleetEvent::Kind::kHomeLost, "r1"));
  // It retried r1 (with back-off) before moving.
  int tries = 0;
  for (const auto& e : loop.Events())
    if (e.kind == FleetEvent::Kind::kConnectFailed && e.region == "r1") ++tries;
  EXPECT_GE(tries, 1);
  // The new home carries traffic.
  Loop other;
  auto po = Quick(MapOf({{"r2", r2->port()}}));
  FleetClient* peer = other.Start(po);
  ASSERT_TRUE(peer);
  const std::vector<std::uint8_t> data = {1, 2, 3};
  EXPECT_FALSE(other.Run(peer->Send(c->key(), "r2", data)));
  auto got = ReceiveOne(loop, c);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->region, "r2");
}

TEST(Fleet, AFleetOfOneBehavesLikeOneRelayAndNoRelayIsAnError) {
  auto r = RelayIn("");  // a relay without a region id is taken at its word
  Loop loop;
  FleetClient* c = loop.Start(Quick(MapOf({{"solo", r->port()}})));
  ASSERT_TRUE(c);
  EXPECT_EQ(loop.Home(c), "solo");
  const std::vector<std::uint8_t> data = {9};
  EXPECT_FALSE(loop.Run(c->Send(c->key(), "", data)));
  auto got = ReceiveOne(loop, c);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->from, c->key());

  int closed;
  {
    RelayHarness gone;
    closed = gone.port();
  }
  auto none = loop.Run(FleetClient::Start(Quick(MapOf({{"x", closed}}))));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message().rfind("no relay reachable: x: stun 127.0.0.1:1: ", 0), 0u) << none.error().message();
}

}  // namespace
}  // namespace vorn::testing
