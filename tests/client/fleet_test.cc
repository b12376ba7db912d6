// The relay map, the probe's STUN forms, the fleet client's pure rules, and
// the fleet client against relays served on 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <regex>
#include <thread>

#include "client/fleet.h"
#include "client/keys.h"
#include "client/probe.h"
#include "client/relay_map.h"
#include "protocol/popkey.h"
#include "stun/codec.h"
#include "support/nats_cluster.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/relay_harness.h"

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

  // The default STUN address keeps the host as the address writes it, so a
  // bracketed host that is no IPv6 literal still parses back.
  auto bracketed = client::ParseRelayMap(R"({"relays": [{"region": "x", "addr": "[a[b]:443"}]})");
  ASSERT_TRUE(bracketed.has_value()) << bracketed.error().message();
  EXPECT_EQ(bracketed->relays[0].stun, "[a[b]:3478");
  auto again = client::ParseRelayMap(R"({"relays": [{"region": "x", "addr": "[a[b]:443", "stun": ")" +
                                     bracketed->relays[0].stun + R"("}]})");
  ASSERT_TRUE(again.has_value()) << again.error().message();
}

// Valid maps, each with the regions it names and their relays in the
// map's order ("region:addr,addr;..."): a region lists one relay or
// several, a region's relays need not be adjacent, and relays differing
// only in port, or sharing a STUN address, are different relays.
TEST(RelayMap, RegionsOfSeveralRelays) {
  struct Case {
    std::string json;
    std::string regions;
  };
  const std::vector<Case> cases = {
      {R"({"relays": [{"region": "eu", "addr": "a:1"}]})", "eu:a:1"},
      {R"({"relays": [{"region": "eu", "addr": "a:1"}, {"region": "us", "addr": "b:1"}]})", "eu:a:1;us:b:1"},
      {R"({"relays": [{"region": "eu", "addr": "a:1"}, {"region": "eu", "addr": "b:1"}, {"region": "eu", "addr": "c:1"}]})",
       "eu:a:1,b:1,c:1"},
      {R"({"relays": [{"region": "eu", "addr": "a:1"}, {"region": "us", "addr": "b:1"}, {"region": "eu", "addr": "c:1"},
                      {"region": "ap", "addr": "d:1"}, {"region": "us", "addr": "e:1"}]})",
       "eu:a:1,c:1;us:b:1,e:1;ap:d:1"},
      {R"({"relays": [{"region": "eu", "addr": "h:1", "stun": "s:3478"}, {"region": "eu", "addr": "h:2", "stun": "s:3478"},
                      {"region": "eu", "addr": "[::1]:1"}, {"region": "eu", "addr": "[::1]:2"}]})",
       "eu:h:1,h:2,[::1]:1,[::1]:2"},
      // Region ids compare exactly, as the REGISTER_ACK reports them.
      {R"({"relays": [{"region": "eu", "addr": "a:1"}, {"region": "EU", "addr": "b:1"}, {"region": "eu ", "addr": "c:1"}]})",
       "eu:a:1;EU:b:1;eu :c:1"},
  };
  for (const auto& c : cases) {
    auto m = client::ParseRelayMap(c.json);
    ASSERT_TRUE(m.has_value()) << c.json << ": " << m.error().message();
    std::string got;
    for (const auto& region : m->Regions()) {
      auto of = m->RelaysOf(region);
      ASSERT_FALSE(of.empty()) << region;
      EXPECT_EQ(m->Find(region), of.front()) << region;
      got += (got.empty() ? "" : ";") + region + ":";
      for (std::size_t i = 0; i < of.size(); ++i) {
        EXPECT_EQ(of[i]->region, region);
        got += (i ? "," : "") + of[i]->addr;
      }
    }
    EXPECT_EQ(got, c.regions) << c.json;
    // Every relay is found at its address, written in any case.
    for (const auto& r : m->relays) {
      std::string upper = r.addr;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(m->FindAddr(r.addr), &r) << r.addr;
      EXPECT_EQ(m->FindAddr(upper), &r) << upper;
    }
    EXPECT_TRUE(m->RelaysOf("nowhere").empty());
    EXPECT_EQ(m->FindAddr("nowhere:1"), nullptr);
    EXPECT_EQ(m->FindAddr("not an address"), nullptr);
  }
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
      // One relay under two regions; the host compares without case.
      {R"({"relays": [{"region": "a", "addr": "h:1"}, {"region": "b", "addr": "h:2"}, {"region": "c", "addr": "H:1"}]})",
       "relay map: relays[2].addr: \"H:1\" repeats relays[0] (\"a\"): one relay listed twice"},
      // One relay listed twice in its own region.
      {R"({"relays": [{"region": "a", "addr": "h:1"}, {"region": "a", "addr": "h:2"}, {"region": "a", "addr": "h:2"}]})",
       "relay map: relays[2].addr: \"h:2\" repeats relays[1] (\"a\"): one relay listed twice"},
      // The repeat of lowest index is named, with the entry it repeats.
      {R"({"relays": [{"region": "a", "addr": "h:3"}, {"region": "b", "addr": "h:1"}, {"region": "a", "addr": "h:1"},
                      {"region": "a", "addr": "H:3"}]})",
       "relay map: relays[2].addr: \"h:1\" repeats relays[1] (\"b\"): one relay listed twice"},
      // A bracketed IPv6 host is one address however it is written in case.
      {R"({"relays": [{"region": "a", "addr": "[fe80::a]:1"}, {"region": "a", "addr": "[FE80::A]:1"}]})",
       "relay map: relays[1].addr: \"[FE80::A]:1\" repeats relays[0]"},
  };
  for (const auto& c : cases) {
    auto m = client::ParseRelayMap(c.json);
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_EQ(m.error().message().rfind(c.error, 0), 0u) << c.json << " gave " << m.error().message();
  }
  // The bound on the number of relays; as many as it allows parse, and
  // the checks for repeats stay fast at that size.
  auto many = [](std::size_t n) {
    std::string json = R"({"relays": [)";
    for (std::size_t i = 0; i < n; ++i) {
      json += fmt::format(R"({}{{"region": "r{}", "addr": "10.0.{}.{}:443"}})", i ? "," : "", i, i / 256, i % 256);
    }
    return json + "]}";
  };
  auto at_limit = client::ParseRelayMap(many(client::kMaxRelays));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(at_limit->relays.size(), client::kMaxRelays);
  auto over = client::ParseRelayMap(many(client::kMaxRelays + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "relay map: relays: 1001 relays listed, at most 1000");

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
      {milliseconds(50), std::nullopt, true},         // a home that did not answer counts against it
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
  // The CPU time the loop's thread has used.
  std::chrono::nanoseconds Cpu() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) {
      ADD_FAILURE() << "no CPU clock for the loop's thread";
      return {};
    }
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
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

// ---------------------------------------------------------------------------
// Outages: a relay that goes silent, one relay under two regions, a dead
// region, a name that never resolves, a handler that throws, a lost PONG.

// A fake relay on 127.0.0.1 whose connections are served by `serve`, on an
// event loop of its own; stopping it drops every connection.
class FakeRelay {
 public:
  using Serve = std::function<awaitable<void>(tcp::socket, int index)>;
  explicit FakeRelay(Serve serve) : serve_(std::move(serve)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeRelay() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

  // Frame helpers for `serve`.
  static awaitable<std::optional<Frame>> ReadFrame(tcp::socket& s) {
    std::array<std::uint8_t, protocol::kHeaderLen> h;
    boost::system::error_code ec;
    co_await asio::async_read(s, asio::buffer(h), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    auto hdr = protocol::ParseHeader(h);
    if (!hdr) co_return std::nullopt;
    Frame f{hdr->type, std::vector<std::uint8_t>(hdr->length)};
    co_await asio::async_read(s, asio::buffer(f.payload), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return f;
  }
  static awaitable<void> WriteFrame(tcp::socket& s, std::uint8_t type, std::string_view payload = {}) {
    std::vector<std::uint8_t> b(protocol::kHeaderLen + payload.size());
    protocol::PutHeader(b.data(), type, payload.size());
    std::copy(payload.begin(), payload.end(), b.begin() + protocol::kHeaderLen);
    boost::system::error_code ec;
    co_await asio::async_write(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  }
  // Reads and drops everything until the client closes.
  static awaitable<void> Drain(tcp::socket& s) {
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      boost::system::error_code ec;
      co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

 private:
  awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve_(std::move(s), connections_++), asio::detached);
    }
  }

  Serve serve_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

int CountEvents(Loop& loop, FleetEvent::Kind kind, const std::string& region) {
  int n = 0;
  for (const auto& e : loop.Events())
    if (e.kind == kind && e.region == region) ++n;
  return n;
}

TEST(FleetOutage, ASilentHomeIsLeftWithinTheLivenessTimeout) {
  // The first registration is answered and then hears nothing back, its
  // socket left open; later ones are never answered: the host is gone.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  FakeRelay silent([answered](tcp::socket s, int) -> awaitable<void> {
    auto reg = co_await FakeRelay::ReadFrame(s);
    if (!reg || reg->type != protocol::kRegister) co_return;
    if (!answered->exchange(true)) co_await FakeRelay::WriteFrame(s, protocol::kRegisterAck, "r1");
    co_await FakeRelay::Drain(s);
  });
  auto r2 = RelayIn("r2");
  Loop loop;
  auto o = Quick(MapOf({{"r1", silent.port()}, {"r2", r2->port()}}));
  o.pinned_home = "r1";
  o.keepalive_interval = 100ms;
  o.liveness_timeout = 300ms;
  o.connect_timeout = 300ms;
  FleetClient* c = loop.Start(o);
  ASSERT_TRUE(c);
  ASSERT_EQ(loop.Home(c), "r1");
  const auto started = Clock::now();
  ASSERT_TRUE(Eventually([&] { return loop.SawEvent(FleetEvent::Kind::kHomeLost, "r1"); }, 1300ms));
  EXPECT_LT(Clock::now() - started, 1300ms);
  for (const auto& e : loop.Events()) {
    if (e.kind == FleetEvent::Kind::kHomeLost) {
      EXPECT_EQ(e.error.message(), "no byte from the relay within 300ms: i/o timeout");
    }
  }
  // The silent relay is retried and given up; the client moves on and is
  // reachable there.
  ASSERT_TRUE(Eventually([&] { return loop.Home(c) == "r2"; }, 3s));
  Loop other;
  FleetClient* peer = other.Start(Quick(MapOf({{"r2", r2->port()}})));
  ASSERT_TRUE(peer);
  const std::vector<std::uint8_t> data = {4, 5};
  EXPECT_FALSE(other.Run(peer->Send(c->key(), "r2", data)));
  auto got = ReceiveOne(loop, c);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->data, data);
}

TEST(FleetOutage, KeepaliveHoldsAQuietButLiveHome) {
  // A home that carries no traffic is pinged and answers: it stays home for
  // many liveness timeouts.
  auto r1 = RelayIn("r1");
  Loop loop;
  auto o = Quick(MapOf({{"r1", r1->port()}}));
  o.keepalive_interval = 200ms;
  o.liveness_timeout = 600ms;
  FleetClient* c = loop.Start(o);
  ASSERT_TRUE(c);
  // Several liveness timeouts pass; then a Flush on the same connection
  // shows it was kept.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(loop.Run(c->Flush(2s)));
  EXPECT_EQ(loop.Home(c), "r1");
  for (const auto& e : loop.Events()) EXPECT_NE(e.kind, FleetEvent::Kind::kHomeLost) << e.error.message();
  EXPECT_EQ(CountEvents(loop, FleetEvent::Kind::kConnecting, "r1"), 1);
}

TEST(FleetOutage, TwoMapEntriesForOneRelayNeverReplaceTheHome) {
  auto r1 = RelayIn("r1");
  Loop loop;
  // (The parser refuses such a map; a map built in code, or a name that
  // points the wrong way, still gets here.)
  auto map = MapOf({{"r1", r1->port()}, {"alias", r1->port()}});
  auto o = Quick(map);
  o.pinned_home = "r1";
  FleetClient* c = loop.Start(o);
  ASSERT_TRUE(c);
  ASSERT_EQ(loop.Home(c), "r1");
  const std::vector<std::uint8_t> data = {7};
  for (int i = 0; i < 3; ++i) {
    Error e = loop.Run(c->Send(c->key(), "alias", data));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().find("skipped as misrouted") != std::string::npos ||
                e.HasCode(client::make_error_code(client::RelayErrc::kUnavailable)))
        << e.message();
  }
  EXPECT_TRUE(loop.SawEvent(FleetEvent::Kind::kMisrouted, "alias"));
  EXPECT_FALSE(loop.SawEvent(FleetEvent::Kind::kHomeLost, "r1"));
  EXPECT_EQ(loop.Home(c), "r1");
  // A peer still reaches the key at r1.
  Loop other;
  FleetClient* peer = other.Start(Quick(MapOf({{"r1", r1->port()}})));
  ASSERT_TRUE(peer);
  EXPECT_FALSE(other.Run(peer->Send(c->key(), "r1", data)));
  auto got = ReceiveOne(loop, c);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->from, peer->key());
}

TEST(FleetOutage, SendsToADeadRegionBackOffAndNeverHoldOtherRegions) {
  auto r1 = RelayIn("r1"), r2 = RelayIn("r2");
  int closed;
  {
    RelayHarness gone;
    closed = gone.port();
  }
  // A relay that takes connections and never answers them.
  FakeRelay hole([](tcp::socket s, int) -> awaitable<void> { co_await FakeRelay::Drain(s); });
  Loop loop;
  auto o = Quick(MapOf({{"r1", r1->port()}, {"r2", r2->port()}, {"dead", closed}, {"hole", hole.port()}}));
  o.pinned_home = "r1";
  o.backoff_first = 200ms;
  o.backoff_cap = 1s;
  o.connect_timeout = 1500ms;
  FleetClient* c = loop.Start(o);
  ASSERT_TRUE(c);
  const PeerKey to = c->key();
  const std::vector<std::uint8_t> data = {1};

  // 100 sends to a dead region make a handful of attempts; after the
  // first, the answer is the back-off.
  std::vector<Error> errs = loop.Run([&]() -> awaitable<std::vector<Error>> {
    std::vector<Error> out;
    for (int i = 0; i < 100; ++i) out.push_back(co_await c->Send(to, "dead", data));
    co_return out;
  }());
  int attempts = CountEvents(loop, FleetEvent::Kind::kConnecting, "dead");
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, 5);
  int unavailable = 0;
  for (const auto& e : errs) {
    ASSERT_TRUE(e);
    if (e.HasCode(client::make_error_code(client::RelayErrc::kUnavailable))) {
      ++unavailable;
      EXPECT_EQ(e.message().rfind("region \"dead\" unavailable, next attempt in ", 0), 0u) << e.message();
      EXPECT_NE(e.message().find("connection refused"), std::string::npos) << e.message();
    }
  }
  EXPECT_GE(unavailable, 95);

  // A send held by a silent region's connection attempt does not hold
  // sends to others: they finish while it still waits.
  auto held = std::make_shared<std::atomic<bool>>(false);
  auto held_result = std::make_shared<Error>();
  loop.Run([&]() -> awaitable<int> {
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](FleetClient* fc, PeerKey k, std::shared_ptr<std::atomic<bool>> done,
                      std::shared_ptr<Error> res) -> awaitable<void> {
                     const std::vector<std::uint8_t> d = {2};
                     *res = co_await fc->Send(k, "hole", d);
                     *done = true;
                   }(c, to, held, held_result),
                   asio::detached);
    co_return 0;
  }());
  EXPECT_FALSE(loop.Run(c->Send(to, "r2", data)));
  EXPECT_FALSE(loop.Run(c->Send(to, "", data)));
  EXPECT_FALSE(*held);
  ASSERT_TRUE(Eventually([&] { return held->load(); }, 5s));
  EXPECT_NE(held_result->message().find("no registration within 1.5s"), std::string::npos) << held_result->message();
}

TEST(FleetOutage, ANameThatNeverResolvesEndsAtTheDeadlines) {
  // Every lookup of a name hangs until the test ends. (The gate outlives
  // the test: the lookup's thread returns after it.)
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  client::SetLookupForTest([gate](const std::string& host) -> std::expected<std::vector<asio::ip::address>, Error> {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->release; });
    return std::unexpected(Error::New("lookup " + host + ": released"));
  });
  auto r1 = RelayIn("r1");
  Loop loop;
  client::RelayInfo hang;
  hang.region = "hang";
  hang.addr = "never.test:7000";
  hang.stun = "never.test:3478";
  hang.server_name = "never.test";
  client::ProbeOptions po;
  po.stun_probes = 1;
  po.stun_timeout = 100ms;
  po.connect_timeout = 300ms;
  auto probed = loop.Run(client::ProbeRelay(hang, po), 5s);
  EXPECT_FALSE(probed.reachable());
  EXPECT_NE(probed.error.message().find("lookup never.test: no answer within 300ms"), std::string::npos)
      << probed.error.message();

  // A fleet whose only relay is behind the name gives up at its deadlines;
  // one with a literal relay as well homes there meanwhile.
  FleetOptions only = Quick(RelayMap{{hang}});
  only.probe = po;
  only.connect_timeout = 300ms;
  auto none = loop.Run(FleetClient::Start(std::move(only)), 5s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message().rfind("no relay reachable: hang: ", 0), 0u) << none.error().message();
  auto both = Quick(MapOf({{"r1", r1->port()}}));
  both.map.relays.push_back(hang);
  both.probe = po;
  FleetClient* c = loop.Start(both);
  ASSERT_TRUE(c);
  EXPECT_EQ(loop.Home(c), "r1");
  client::SetLookupForTest({});
  {
    std::lock_guard lock(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
}

// One resolver hiccup fails the lookups that were waiting for it, not the
// next ones: a failure is not kept, an answer is.
TEST(FleetOutage, AFailedLookupIsNotKept) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  client::SetLookupForTest([calls](const std::string& host) -> std::expected<std::vector<asio::ip::address>, Error> {
    if ((*calls)++ == 0) return std::unexpected(Error::New("lookup " + host + ": Temporary failure in name resolution"));
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  });
  Loop loop;
  auto lookup = [&] { return loop.Run(client::LookupHost("hiccup.test", 2s)); };
  auto first = lookup();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "lookup hiccup.test: Temporary failure in name resolution");
  auto second = lookup();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->front().to_string(), "127.0.0.1");
  auto third = lookup();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*calls, 2);
  client::SetLookupForTest({});
}

TEST(FleetOutage, AHandlerThatThrowsChangesNothing) {
  auto r1 = RelayIn("r1"), r2 = RelayIn("r2");
  LogCapture logs;
  Loop loop;
  auto o = Quick(MapOf({{"r1", r1->port()}, {"r2", r2->port()}}));
  o.pinned_home = "r1";
  std::atomic<int> thrown{0};
  auto started = loop.Run(FleetClient::Start(o, [&](const FleetEvent& ev) {
    if (ev.kind == FleetEvent::Kind::kConnecting && ev.region == "r2") {
      ++thrown;
      throw std::runtime_error("handler failed");
    }
  }));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  FleetClient* c = started->get();
  const std::vector<std::uint8_t> data = {3};
  // The Open the handler threw in completes, and so do the ones after it.
  EXPECT_FALSE(loop.Run(c->Send(c->key(), "r2", data)));
  EXPECT_FALSE(loop.Run(c->Send(c->key(), "r2", data)));
  EXPECT_EQ(thrown, 1);
  EXPECT_TRUE(logs.WaitFor("event handler threw"));
  EXPECT_EQ(logs.Matching("event handler threw").size(), 1u);
  EXPECT_NE(logs.Matching("handler failed").size(), 0u);
  auto got = ReceiveOne(loop, c);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->region, "r2");
  loop.Run([&]() -> awaitable<int> {
    started->reset();
    co_return 0;
  }());
}

TEST(FleetOutage, ALostPongSpoilsOneFlushOnly) {
  // Drops the PONG of the first PING, answers the others.
  FakeRelay lossy([](tcp::socket s, int) -> awaitable<void> {
    auto reg = co_await FakeRelay::ReadFrame(s);
    if (!reg) co_return;
    co_await FakeRelay::WriteFrame(s, protocol::kRegisterAck, "lossy");
    for (int pings = 0;;) {
      auto f = co_await FakeRelay::ReadFrame(s);
      if (!f) co_return;
      if (f->type == protocol::kPing && pings++ > 0) co_await FakeRelay::WriteFrame(s, protocol::kPong);
    }
  });
  Loop loop;
  auto o = Quick(MapOf({{"lossy", lossy.port()}}));
  o.keepalive_interval = 0s;
  o.liveness_timeout = 0s;
  FleetClient* c = loop.Start(o);
  ASSERT_TRUE(c);
  Error first = loop.Run(c->Flush(200ms));
  EXPECT_TRUE(first.Is(ErrTimeout())) << first.message();
  EXPECT_FALSE(loop.Run(c->Flush(2s)));
  EXPECT_FALSE(loop.Run(c->Flush(2s)));
}

// A relay that takes the registration and then reads nothing: the client's
// writes fill the socket until one waits, and the watchdog gives the
// connection up. The write it cut short reports the time-out, not the
// close that ended it.
TEST(FleetOutage, AWriteTheWatchdogEndsIsATimeout) {
  FakeRelay stuck([](tcp::socket s, int) -> awaitable<void> {
    auto reg = co_await FakeRelay::ReadFrame(s);
    if (!reg || reg->type != protocol::kRegister) co_return;
    co_await FakeRelay::WriteFrame(s, protocol::kRegisterAck, "r1");
    asio::steady_timer hold(s.get_executor(), 60s);
    boost::system::error_code ec;
    co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  });
  Loop loop;
  auto o = Quick(MapOf({{"r1", stuck.port()}}));
  o.keepalive_interval = 400ms;
  o.liveness_timeout = 1s;  // long after the socket is full
  FleetClient* c = loop.Start(o);
  ASSERT_TRUE(c);
  const std::vector<std::uint8_t> data(60000, 7);
  Error failed;
  // Loopback takes some megabytes before a write has to wait.
  for (int i = 0; i < 5000 && !failed; ++i) failed = loop.Run(c->Send(c->key(), "r1", data));
  ASSERT_TRUE(failed) << "no write ever waited";
  EXPECT_TRUE(failed.Is(ErrTimeout())) << failed.message();
}

TEST(FleetOutage, LivenessSettingsAreChecked) {
  struct Case {
    Clock::duration keepalive, liveness;
    std::string error;
  } cases[] = {
      {5s, 9s, "liveness_timeout (9s) must be at least twice keepalive_interval (5s)"},
      // Without PINGs an idle healthy relay is silent: it would be given up
      // every liveness_timeout.
      {0s, 10s, "liveness_timeout (10s) needs a keepalive_interval: without keepalive PINGs an idle relay sends nothing"},
  };
  Loop loop;
  for (const auto& tc : cases) {
    auto o = Quick(MapOf({{"x", 1}}));
    o.keepalive_interval = tc.keepalive;
    o.liveness_timeout = tc.liveness;
    auto r = loop.Run(FleetClient::Start(std::move(o)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.error);
  }
}

// ---------------------------------------------------------------------------
// Liveness and Flush under stalls: a quiet relay, a write that does not
// finish, a partition through the delay proxy.

const std::string kDelayProxy = std::string(VORN_BINARY_DIR) + "/src/programs/vorn-delay-proxy";

// vorn-delay-proxy in front of a relay on 127.0.0.1; SIGUSR1 partitions
// the link and heals it again.
class DelayProxy {
 public:
  DelayProxy(int target, const std::string& delay)
      : proc_(kDelayProxy, {"--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + std::to_string(target), "--delay",
                            delay, "--tcp-only"}) {
    EXPECT_TRUE(proc_.WaitForStderr("each way")) << proc_.Stderr();
    // Its own listener: not one of the test's that it inherited.
    auto ports = ListeningTcpPorts(proc_.pid());
    for (int p : ListeningTcpPorts(::getpid())) ports.erase(p);
    EXPECT_EQ(ports.size(), 1u);
    if (!ports.empty()) port_ = *ports.begin();
  }
  int port() const { return port_; }
  void Partition() {
    proc_.Signal(SIGUSR1);
    EXPECT_TRUE(proc_.WaitForStderr("partitioned")) << proc_.Stderr();
  }

 private:
  Process proc_;
  int port_ = 0;
};

// A relay that takes the registration and then reads nothing, so that the
// client's writes fill the socket until one waits; it answers nothing.
FakeRelay::Serve Stuck(std::string region) {
  return [region](tcp::socket s, int) -> awaitable<void> {
    auto reg = co_await FakeRelay::ReadFrame(s);
    if (!reg || reg->type != protocol::kRegister) co_return;
    co_await FakeRelay::WriteFrame(s, protocol::kRegisterAck, region);
    asio::steady_timer hold(s.get_executor(), 60s);
    boost::system::error_code ec;
    co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
}

// Sends until a write waits: returns once no Send has finished for a
// while, the last one still waiting. (Coroutines of their own, with their
// arguments in their frames: no lambda capture outlives its lambda.)
awaitable<void> SendUntilAWriteWaits(FleetClient* c, std::shared_ptr<std::atomic<Clock::rep>> last_done) {
  const std::vector<std::uint8_t> data(60000, 7);
  for (int i = 0; i < 5000; ++i) {
    if (co_await c->Send(c->key(), "r1", data)) co_return;
    *last_done = Clock::now().time_since_epoch().count();
  }
}

awaitable<int> StartSending(FleetClient* c, std::shared_ptr<std::atomic<Clock::rep>> last_done) {
  asio::co_spawn(co_await asio::this_coro::executor, SendUntilAWriteWaits(c, std::move(last_done)), asio::detached);
  co_return 0;
}

void FillUntilAWriteWaits(Loop& loop, FleetClient* c) {
  auto last_done = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  loop.Run(StartSending(c, last_done));
  ASSERT_TRUE(Eventually(
      [&] { return Clock::now() - Clock::time_point(Clock::duration(last_done->load())) > 150ms; }, Scaled(5s)));
}

// Over every liveness setting and every kind of stall: the connection is
// not given up while its relay is healthy, is given up within the liveness
// timeout when it is not (and kept when liveness is off), the client uses
// little CPU while it waits, and a Flush returns within its time-out.
TEST(FleetLiveness, SettingsAcrossStalls) {
  struct Setting {
    Clock::duration keepalive, liveness;
  } settings[] = {{100ms, 1500ms}, {100ms, 0s}, {0s, 0s}};
  enum class Stall { kIdle, kBlockedWrite, kPartition };
  const Stall stalls[] = {Stall::kIdle, Stall::kBlockedWrite, Stall::kPartition};
  const char* stall_names[] = {"idle", "blocked write", "partition"};
  for (const auto& st : settings) {
    for (Stall stall : stalls) {
      SCOPED_TRACE(fmt::format("keepalive {}ms, liveness {}ms, {}",
                               std::chrono::duration_cast<std::chrono::milliseconds>(st.keepalive).count(),
                               std::chrono::duration_cast<std::chrono::milliseconds>(st.liveness).count(),
                               stall_names[static_cast<int>(stall)]));
      auto relay = RelayIn("r1");
      std::unique_ptr<FakeRelay> stuck;
      std::unique_ptr<DelayProxy> proxy;
      int port = relay->port();
      if (stall == Stall::kBlockedWrite) {
        stuck = std::make_unique<FakeRelay>(Stuck("r1"));
        port = stuck->port();
      } else if (stall == Stall::kPartition) {
        proxy = std::make_unique<DelayProxy>(relay->port(), "5ms");
        port = proxy->port();
      }
      Loop loop;
      auto o = Quick(MapOf({{"r1", port}}));
      o.keepalive_interval = st.keepalive;
      o.liveness_timeout = st.liveness;
      FleetClient* c = loop.Start(o);
      ASSERT_TRUE(c);
      // Long enough for keepalive PINGs to be due many times over.
      const auto window = 700ms;
      if (stall == Stall::kIdle) {
        const auto cpu0 = loop.Cpu();
        std::this_thread::sleep_for(window);
        EXPECT_LT(loop.Cpu() - cpu0, window / 4);
        // Still the first connection, and it answers.
        EXPECT_FALSE(loop.Run(c->Flush(2s)));
        EXPECT_EQ(CountEvents(loop, FleetEvent::Kind::kConnecting, "r1"), 1);
        EXPECT_FALSE(loop.SawEvent(FleetEvent::Kind::kHomeLost, "r1"));
        continue;
      }
      if (stall == Stall::kBlockedWrite) {
        FillUntilAWriteWaits(loop, c);
      } else {
        proxy->Partition();
      }
      const auto stalled = Clock::now();
      // A Flush that cannot be answered (its PING waits behind the write,
      // or goes nowhere) returns at its time-out.
      Error flushed;
      do {
        const auto t0 = Clock::now();
        flushed = loop.Run(c->Flush(200ms));
        EXPECT_LT(Clock::now() - t0, 200ms + Scaled(300ms));
      } while (!flushed && Clock::now() - stalled < Scaled(5s));
      EXPECT_TRUE(flushed.Is(ErrTimeout())) << flushed.message();
      // Waiting on the stall costs little CPU, whatever is due meanwhile.
      const auto cpu0 = loop.Cpu();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(window);
      if (st.liveness.count() == 0 || Clock::now() - stalled < st.liveness) {
        EXPECT_LT(loop.Cpu() - cpu0, (Clock::now() - t0) / 4);
      }
      if (st.liveness.count() > 0) {
        ASSERT_TRUE(Eventually([&] { return loop.SawEvent(FleetEvent::Kind::kHomeLost, "r1"); },
                               std::chrono::duration_cast<std::chrono::milliseconds>(st.liveness) + Scaled(2s)));
        if (stall == Stall::kPartition) {
          EXPECT_GE(Clock::now() - stalled, st.liveness / 2);
        }
      } else {
        EXPECT_FALSE(loop.SawEvent(FleetEvent::Kind::kHomeLost, "r1"));
        EXPECT_EQ(CountEvents(loop, FleetEvent::Kind::kConnecting, "r1"), 1);
      }
    }
  }
}

// PONGs carry nothing, so the answer to a Flush that timed out must not be
// taken for a later one's: through a 100 ms delay each way, a Flush after
// one that gave up still waits a full round trip for its own PONG,
// whether the late PONG comes while it waits or came before it started.
// Two Flushes at once both end, without spinning on each other's wait.
TEST(FleetLiveness, AFlushIsAnsweredByItsOwnPong) {
  auto relay = RelayIn("r1");
  DelayProxy proxy(relay->port(), "100ms");
  Loop loop;
  auto o = Quick(MapOf({{"r1", proxy.port()}}));
  o.keepalive_interval = 0s;
  o.liveness_timeout = 0s;
  FleetClient* c = loop.Start(o);
  ASSERT_TRUE(c);
  for (auto pause : {0ms, 500ms}) {
    SCOPED_TRACE(fmt::format("pause {}ms", pause.count()));
    Error first = loop.Run(c->Flush(30ms));
    EXPECT_TRUE(first.Is(ErrTimeout())) << first.message();
    std::this_thread::sleep_for(pause);
    const auto t0 = Clock::now();
    EXPECT_FALSE(loop.Run(c->Flush(5s)));
    EXPECT_GE(Clock::now() - t0, 200ms);
  }
  const auto cpu0 = loop.Cpu();
  const auto t0 = Clock::now();
  auto both = loop.Run([c]() -> awaitable<std::pair<Error, Error>> {
    auto ex = co_await asio::this_coro::executor;
    auto a = asio::co_spawn(ex, c->Flush(5s), asio::deferred);
    auto b = asio::co_spawn(ex, c->Flush(5s), asio::deferred);
    auto [order, ea, ra, eb, rb] = co_await asio::experimental::make_parallel_group(std::move(a), std::move(b))
                                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    (void)ea;
    (void)eb;
    co_return std::pair{ra, rb};
  }());
  const auto wall = Clock::now() - t0;
  EXPECT_FALSE(both.first) << both.first.message();
  EXPECT_FALSE(both.second) << both.second.message();
  EXPECT_GE(wall, 200ms);
  EXPECT_LT(loop.Cpu() - cpu0, wall / 4);
}

// ---------------------------------------------------------------------------
// A region of several relays: relay processes (the vorn program) of regions
// "a" and "b", the relays of "a" sharing their clients' keys over a routed
// cluster of two nats-server processes.

// A relay process of `region`, on the NATS servers `nats` unless empty
// (the subject prefix is the default one, which the shipped NATS
// configuration lets relays use).
class RelayProcess {
 public:
  // On `port`, 0 for one the relay picks.
  RelayProcess(const std::string& region, const std::string& nats, int port = 0)
      : process_(BuiltProgram("src/vorn/vorn"), Args(region, nats, port)) {
    if (!process_.WaitForStderr(" listening on ")) return;
    std::smatch m;
    std::string err = process_.Stderr();
    if (!std::regex_search(err, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) return;
    port_ = std::stoi(m[1]);
    if (!nats.empty() && !process_.WaitForStderr("backplane: connected to ")) port_ = 0;
  }
  // The relay's port, 0 when it did not start (or join its backplane).
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Stderr() { return process_.Stderr(); }
  void Kill() {
    process_.Signal(SIGKILL);
    EXPECT_TRUE(process_.Wait().has_value());
  }

 private:
  static std::vector<std::string> Args(const std::string& region, const std::string& nats, int port) {
    std::vector<std::string> a = {"--addr", "127.0.0.1:" + std::to_string(port), "--stun-listen", "", "--metrics-addr", "",
                                  "--event-loops", "1", "--region-id", region};
    if (!nats.empty()) a.insert(a.end(), {"--nats", nats});
    return a;
  }
  Process process_;
  int port_ = 0;
};

class FleetRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NatsServerInstalled()) GTEST_SKIP() << "nats-server is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(cluster_.Add());
    ASSERT_TRUE(cluster_.Add());
    ASSERT_TRUE(cluster_.WaitRouted());
  }
  // Starts relays a1 and a2 of region "a", one on each NATS server, and b1
  // of region "b" (a region of one relay, without NATS), in place of those
  // started before; a2 only when `a2_now`, otherwise StartA2 starts it on
  // the port the map already names.
  void StartRelays(bool a2_now = true) {
    a2_.reset();
    a2_port_ = FreeLoopbackPort();
    a1_ = std::make_unique<RelayProcess>("a", Urls(0));
    b1_ = std::make_unique<RelayProcess>("b", "");
    ASSERT_TRUE(a1_->port() && b1_->port()) << a1_->Stderr() << "\n" << b1_->Stderr();
    if (a2_now) StartA2();
  }
  void StartA2() {
    a2_ = std::make_unique<RelayProcess>("a", Urls(1), a2_port_);
    ASSERT_TRUE(a2_->port()) << a2_->Stderr();
  }
  std::string Urls(std::size_t first) {
    return cluster_.server(first).Url() + "," + cluster_.server(1 - first).Url();
  }
  // The map of a1, a2 and b1, in this order.
  RelayMap Map() { return MapOf({{"a", a1_->port()}, {"a", a2_port_}, {"b", b1_->port()}}); }
  RelayMap Map(const std::vector<RelayProcess*>& relays) {
    std::vector<std::pair<std::string, int>> list;
    for (auto* r : relays) list.emplace_back(r == b1_.get() ? "b" : "a", r->port());
    return MapOf(list);
  }
  RelayProcess* ByAddr(const std::string& addr) {
    for (auto* r : {a1_.get(), a2_.get(), b1_.get()})
      if (r && r->addr() == addr) return r;
    return nullptr;
  }

  NatsCluster cluster_;
  std::unique_ptr<RelayProcess> a1_, a2_, b1_;
  int a2_port_ = 0;
};

// The home's address, read on the loop ("" while failing over).
std::string HomeAddr(Loop& loop, FleetClient* c) {
  return loop.Run([c]() -> awaitable<std::string> { co_return c->home() ? c->home()->addr : ""; }());
}

std::vector<std::string> OpenRelays(Loop& loop, FleetClient* c) {
  return loop.Run([c]() -> awaitable<std::vector<std::string>> { co_return c->open_relays(); }());
}

// `from` sends `data` to `to` by `region` until `to` receives it (a key
// registered on one relay is known on the others of its region after a
// moment), within a bound; the frames received before it are skipped. The
// errors of the sends are appended to `errors`.
bool SendUntilReceived(Loop& from_loop, FleetClient* from, Loop& to_loop, FleetClient* to, const std::string& region,
                       const std::vector<std::uint8_t>& data, std::vector<Error>* errors) {
  const auto end = Clock::now() + Scaled(10s);
  while (Clock::now() < end) {
    if (Error e = from_loop.Run(from->Send(to->key(), region, data))) errors->push_back(e);
    const auto wait_until = Clock::now() + 200ms;
    while (Clock::now() < wait_until) {
      auto got = to_loop.Run([to]() -> awaitable<std::expected<client::FleetMessage, Error>> {
        co_return co_await client::WithTimeout(to->Receive(), 50ms);
      }());
      if (got && got->from == from->key() && got->data == data) return true;
    }
  }
  return false;
}

// The home is killed: the client moves to the other relay of its region
// (also one its probe did not reach, started since), not to the relay of
// the other region; only when its region has no relay left does it leave
// it. A peer homed in the other region reaches it by its region before and
// after.
TEST_F(FleetRegion, TheHomeLostMovesWithinItsRegionFirst) {
  struct Case {
    std::string name;
    bool other_after_the_probe;  // a2 starts after the clients' probe
    bool kill_the_other_too;     // before the home
    std::string want_region;
  };
  const std::vector<Case> cases = {
      {"the home", false, false, "a"},
      {"the home, the other relay started after the probe", true, false, "a"},
      {"every relay of the region", false, true, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartRelays(!c.other_after_the_probe);
    // Each on a loop of its own: the events are the client's.
    Loop loop, peer_loop;
    auto o = Quick(Map());
    o.pinned_home = "a";
    FleetClient* client = loop.Start(o);
    auto po = Quick(Map());
    po.pinned_home = "b";
    FleetClient* peer = peer_loop.Start(po);
    ASSERT_TRUE(client && peer);
    if (c.other_after_the_probe) StartA2();
    const std::string home = HomeAddr(loop, client);
    RelayProcess* lost = ByAddr(home);
    ASSERT_TRUE(lost && lost != b1_.get()) << home;
    RelayProcess* other = lost == a1_.get() ? a2_.get() : a1_.get();
    ASSERT_EQ(HomeAddr(peer_loop, peer), b1_->addr());
    std::vector<Error> errors;
    ASSERT_TRUE(SendUntilReceived(peer_loop, peer, loop, client, "a", {1}, &errors));

    if (c.kill_the_other_too) other->Kill();
    lost->Kill();
    ASSERT_TRUE(Eventually(
        [&] {
          auto h = HomeAddr(loop, client);
          return !h.empty() && h != home;
        },
        Scaled(10s)));
    const std::string want = c.want_region == "a" ? other->addr() : b1_->addr();
    EXPECT_EQ(HomeAddr(loop, client), want);
    EXPECT_EQ(loop.Home(client), c.want_region);
    EXPECT_TRUE(loop.SawEvent(FleetEvent::Kind::kHomeLost, "a"));
    if (c.want_region == "a") {
      // It never left its region, and its peers reach it there as before
      // (the peer's connection to "a" moves to the survivor if it was on
      // the lost relay).
      EXPECT_FALSE(loop.SawEvent(FleetEvent::Kind::kConnecting, "b"));
      EXPECT_TRUE(SendUntilReceived(peer_loop, peer, loop, client, "a", {2}, &errors));
    }
  }
}

// A sender homed in the region reaches a peer on another relay of it
// through its own home; a sender of another region through the relay of
// the region it has open, and, when that relay dies, through another relay
// of the region before the region counts as unavailable.
TEST_F(FleetRegion, SendsReachAPeerOnAnotherRelayOfTheRegion) {
  StartRelays();
  Loop loop;
  auto so = Quick(Map());
  so.pinned_home = "b";
  FleetClient* sender = loop.Start(so);
  ASSERT_TRUE(sender);
  // Its relay for region "a": the one a Send opens (the nearer by its probe).
  const std::vector<std::uint8_t> self_note = {0};
  std::vector<Error> errors;
  ASSERT_TRUE(SendUntilReceived(loop, sender, loop, sender, "a", self_note, &errors));
  auto open = OpenRelays(loop, sender);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0], b1_->addr());
  RelayProcess* via = ByAddr(open[1]);
  ASSERT_TRUE(via && via != b1_.get()) << open[1];
  RelayProcess* other = via == a1_.get() ? a2_.get() : a1_.get();

  // The peer on the other relay of "a"; a second sender homed on `via`.
  auto po = Quick(Map({other, b1_.get()}));
  po.pinned_home = "a";
  FleetClient* peer = loop.Start(po);
  auto ho = Quick(Map({via, b1_.get()}));
  ho.pinned_home = "a";
  FleetClient* homed = loop.Start(ho);
  ASSERT_TRUE(peer && homed);
  ASSERT_EQ(HomeAddr(loop, peer), other->addr());
  ASSERT_EQ(HomeAddr(loop, homed), via->addr());

  EXPECT_TRUE(SendUntilReceived(loop, homed, loop, peer, "a", {1}, &errors));
  EXPECT_EQ(OpenRelays(loop, homed), std::vector<std::string>{via->addr()});
  EXPECT_TRUE(SendUntilReceived(loop, sender, loop, peer, "a", {2}, &errors));
  EXPECT_EQ(OpenRelays(loop, sender), (std::vector<std::string>{b1_->addr(), via->addr()}));
  for (const auto& e : errors) ADD_FAILURE() << e.message();
  errors.clear();

  // Its relay of "a" dies: the next sends go through the other one.
  via->Kill();
  EXPECT_TRUE(SendUntilReceived(loop, sender, loop, peer, "a", {3}, &errors));
  EXPECT_EQ(OpenRelays(loop, sender), (std::vector<std::string>{b1_->addr(), other->addr()}));
  // At most the send that found the connection failing.
  EXPECT_LE(errors.size(), 1u);
  for (const auto& e : errors) {
    EXPECT_FALSE(e.HasCode(client::make_error_code(client::RelayErrc::kUnavailable))) << e.message();
  }
}

}  // namespace
}  // namespace vorn::testing
