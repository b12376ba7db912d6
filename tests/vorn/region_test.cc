// A region of several vorn processes sharing their keys over a NATS cluster
// of nats-server processes with routes (the shipped configuration's
// settings): delivery between every pair of relays, presence, the newest
// registration across relays, a relay killed or frozen, a NATS server
// killed, a relay that starts before NATS, and start-up refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>

#include "support/http.h"
#include "support/nats_cluster.h"
#include "support/process.h"
#include "support/relay_harness.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

std::string Vorn() { return BuiltProgram("src/vorn/vorn"); }

// The value of a series in a scrape, -1 if absent.
double Series(const std::string& scrape, const std::string& series) {
  std::size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + series.size() + 2));
}

// A relay of the region, on the NATS servers `urls`, with its metrics.
struct Relay {
  explicit Relay(const std::string& urls) : metrics_port(FreePort()), process(Vorn(), Args(urls, metrics_port)) {}
  static std::vector<std::string> Args(const std::string& urls, int metrics_port) {
    return {"--addr", "127.0.0.1:0", "--stun-listen", "", "--nats", urls, "--event-loops", "2",
            "--metrics-addr", "127.0.0.1:" + std::to_string(metrics_port)};
  }
  bool Started() {
    if (!process.WaitForStderr(" listening on ")) return false;
    std::smatch m;
    std::string err = process.Stderr();
    if (!std::regex_search(err, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) return false;
    port = std::stoi(m[1]);
    return true;
  }
  double Metric(const std::string& series) { return Series(HttpGet(metrics_port, "/metrics"), series); }
  bool WaitMetric(const std::string& series, const std::function<bool(double)>& ok,
                  std::chrono::milliseconds bound = Scaled(10s)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (ok(Metric(series))) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int metrics_port;
  int port = 0;
  Process process;
};

std::unique_ptr<Relay> StartRelay(const std::string& urls) {
  auto r = std::make_unique<Relay>(urls);
  if (!r->Started()) {
    ADD_FAILURE() << "relay did not start: " << r->process.Stderr();
    return nullptr;
  }
  return r;
}

// Sends numbered messages until one of them arrives at `to` (the backplane
// knows the key), bounded; the arrivals are discarded. True once one did.
bool WaitReachable(TestClient& from, TestClient& to, const PeerKey& to_key, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (!from.SendTo(to_key, Bytes{0xFF})) return false;
    auto f = to.Read(50ms);
    if (f && f->type == protocol::kRecv) {
      // Take the probes still in flight.
      while (auto g = to.Read(100ms)) {
      }
      return true;
    }
  }
  return false;
}

class Region : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NatsServerInstalled()) GTEST_SKIP() << "nats-server is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(cluster_.Add());
    ASSERT_TRUE(cluster_.Add());
    ASSERT_TRUE(cluster_.WaitRouted());
  }
  std::string Urls(std::size_t first) {
    return cluster_.server(first).Url() + "," + cluster_.server(1 - first).Url();
  }
  NatsCluster cluster_;
};

// Three relays, two on one NATS server and one on the other: each client
// sends numbered messages to each of the others; every one arrives once,
// in order, and the marker sent after them is the next frame from that
// sender.
TEST_F(Region, EveryPairOfThreeRelaysDeliversExactlyOnceInOrder) {
  std::vector<std::unique_ptr<Relay>> relays;
  for (std::size_t i = 0; i < 3; ++i) {
    relays.push_back(StartRelay(Urls(i == 2 ? 1 : 0)));
    ASSERT_TRUE(relays.back());
  }
  for (auto& r : relays) ASSERT_TRUE(r->WaitMetric("qel_vorn_backplane_up", [](double v) { return v == 1; }));
  std::vector<std::unique_ptr<TestClient>> clients;
  for (std::size_t i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TestClient>(relays[i]->port));
    clients.back()->RegisterOk(KeyOf(static_cast<std::uint8_t>(100 + i)));
  }
  // Presence: every key reachable from every relay.
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b)
      if (a != b) {
        ASSERT_TRUE(WaitReachable(*clients[a], *clients[b], KeyOf(static_cast<std::uint8_t>(100 + b)), Scaled(5s)))
            << a << " -> " << b;
      }
  constexpr std::uint32_t kN = 300;
  for (std::uint32_t n = 0; n < kN; ++n)
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < 3; ++b)
        if (a != b) {
          Bytes data(4 + 100 * (n % 7));
          std::memcpy(data.data(), &n, 4);
          ASSERT_TRUE(clients[a]->SendTo(KeyOf(static_cast<std::uint8_t>(100 + b)), data));
        }
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b)
      if (a != b) {
        ASSERT_TRUE(clients[a]->SendTo(KeyOf(static_cast<std::uint8_t>(100 + b)), Bytes{0xEE, 0xEE}));
      }
  for (std::size_t b = 0; b < 3; ++b) {
    std::map<std::uint8_t, std::uint32_t> next;
    std::map<std::uint8_t, bool> marked;
    while (marked.size() < 2) {
      auto f = clients[b]->Read(Scaled(10s));
      ASSERT_TRUE(f) << "receiver " << b << ": " << f.error().message();
      ASSERT_EQ(f->type, protocol::kRecv);
      const std::uint8_t sender = f->payload[0];
      ASSERT_FALSE(marked.contains(sender)) << "a frame after the marker from " << int{sender};
      if (f->payload.size() == 32 + 2) {
        EXPECT_EQ(next[sender], kN) << "receiver " << b << " from " << int{sender};
        marked[sender] = true;
        continue;
      }
      std::uint32_t n;
      std::memcpy(&n, f->payload.data() + 32, 4);
      ASSERT_EQ(n, next[sender]) << "receiver " << b << " from " << int{sender};
      ASSERT_EQ(f->payload.size(), 32u + 4 + 100 * (n % 7));
      ++next[sender];
    }
  }
  for (auto& r : relays) EXPECT_EQ(r->Metric("qel_vorn_dropped_packets_total{reason=\"slow_client\"}"), 0);
}

// A key that leaves is dropped as unknown_peer at the sender's relay; a
// newer registration of a key on another relay ends the older one, and
// frames follow the newest.
TEST_F(Region, DepartureAndTheNewestRegistrationAcrossRelays) {
  auto r0 = StartRelay(Urls(0));
  auto r1 = StartRelay(Urls(1));
  ASSERT_TRUE(r0 && r1);
  TestClient a(r0->port), b(r1->port);
  a.RegisterOk(KeyOf(1));
  b.RegisterOk(KeyOf(2));
  ASSERT_TRUE(WaitReachable(a, b, KeyOf(2), Scaled(5s)));

  // The same key registered again on r0: the one on r1 ends.
  TestClient b2(r0->port);
  b2.RegisterOk(KeyOf(2));
  EXPECT_TRUE(b.ClosedWithin(Scaled(5s))) << "the older registration on the other relay must end";
  TestClient c(r1->port);
  c.RegisterOk(KeyOf(3));
  ASSERT_TRUE(WaitReachable(c, b2, KeyOf(2), Scaled(5s)));

  // It leaves: r1 counts what c sends it as unknown_peer.
  b2.Close();
  const std::string unknown = "qel_vorn_dropped_packets_total{reason=\"unknown_peer\"}";
  const double before = r1->Metric(unknown);
  auto end = std::chrono::steady_clock::now() + Scaled(5s);
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(c.SendTo(KeyOf(2), Bytes{1}));
    std::this_thread::sleep_for(20ms);
    dropped = r1->Metric(unknown) > before;
  }
  EXPECT_TRUE(dropped) << "a departed key must be dropped as unknown_peer where the SEND arrived";
}

// A relay killed (SIGKILL) is forgotten by the others; its client comes
// back on another relay and is reached there. A relay frozen (SIGSTOP) is
// given up too, and after SIGCONT does not take its key back from the
// newer registration made meanwhile.
TEST_F(Region, AKilledOrFrozenRelayIsGivenUpAndTakesNothingBack) {
  auto r0 = StartRelay(Urls(0));
  auto r1 = StartRelay(Urls(1));
  auto r2 = StartRelay(Urls(0));
  ASSERT_TRUE(r0 && r1 && r2);
  for (auto* r : {r0.get(), r1.get(), r2.get()})
    ASSERT_TRUE(r->WaitMetric("qel_vorn_backplane_relays", [](double v) { return v == 2; }));
  TestClient a(r0->port);
  a.RegisterOk(KeyOf(1));
  {
    TestClient b(r1->port);
    b.RegisterOk(KeyOf(2));
    ASSERT_TRUE(WaitReachable(a, b, KeyOf(2), Scaled(5s)));
    r1->process.Signal(SIGKILL);
    ASSERT_TRUE(r0->WaitMetric("qel_vorn_backplane_relays", [](double v) { return v == 1; }))
        << "a killed relay must be forgotten";
  }
  TestClient b(r2->port);
  b.RegisterOk(KeyOf(2));
  ASSERT_TRUE(WaitReachable(a, b, KeyOf(2), Scaled(5s)));

  // Frozen with key 2's newest registration on r2... first move it to a
  // relay that is then frozen.
  auto r3 = StartRelay(Urls(1));
  ASSERT_TRUE(r3);
  TestClient b3(r3->port);
  b3.RegisterOk(KeyOf(2));
  ASSERT_TRUE(b.ClosedWithin(Scaled(5s)));
  ASSERT_TRUE(WaitReachable(a, b3, KeyOf(2), Scaled(5s)));
  r3->process.Signal(SIGSTOP);
  ASSERT_TRUE(r0->WaitMetric("qel_vorn_backplane_relays", [](double v) { return v == 1; }))
      << "a frozen relay must be given up";
  TestClient b4(r2->port);
  b4.RegisterOk(KeyOf(2));
  ASSERT_TRUE(WaitReachable(a, b4, KeyOf(2), Scaled(5s)));
  r3->process.Signal(SIGCONT);
  ASSERT_TRUE(r0->WaitMetric("qel_vorn_backplane_relays", [](double v) { return v == 2; }));
  // The returning relay's old registration ends, and frames keep going to
  // the newer one.
  EXPECT_TRUE(b3.ClosedWithin(Scaled(10s)));
  ASSERT_TRUE(a.SendTo(KeyOf(2), Bytes{7, 7, 7}));
  auto f = b4.Read(Scaled(5s));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, protocol::kRecv);
  r3->process.Signal(SIGKILL);
}

// A NATS server killed mid-run: the relays on it move to the other URL and
// delivery goes on.
TEST_F(Region, ANatsServerKilledMidRunTheRelaysGoOnThroughTheOther) {
  auto r0 = StartRelay(Urls(0));
  auto r1 = StartRelay(Urls(1));
  ASSERT_TRUE(r0 && r1);
  TestClient a(r0->port), b(r1->port);
  a.RegisterOk(KeyOf(1));
  b.RegisterOk(KeyOf(2));
  ASSERT_TRUE(WaitReachable(a, b, KeyOf(2), Scaled(5s)));
  // The server r0 is connected to (the client picks one of its URLs).
  ASSERT_TRUE(r0->process.WaitForStderr("backplane: connected to "));
  const std::string err = r0->process.Stderr();
  const std::string first_port = fmt::format(":{}\n", cluster_.server(0).port());
  const bool on_first = err.find(first_port) != std::string::npos;
  cluster_.Kill(on_first ? 0 : 1);
  EXPECT_TRUE(r0->process.WaitForStderr("backplane: reconnected", Scaled(15s))) << r0->process.Stderr();
  ASSERT_TRUE(WaitReachable(a, b, KeyOf(2), Scaled(10s)));
  ASSERT_TRUE(WaitReachable(b, a, KeyOf(1), Scaled(10s)));
}

// A relay started before any NATS server serves its own clients, answers
// /readyz 503 for a bounded time, and joins once a server starts.
TEST(RegionStart, ARelayStartedBeforeNatsJoinsOnceItStarts) {
  if (!NatsServerInstalled()) GTEST_SKIP() << "nats-server is not installed";
  NatsCluster later;
  const int port = FreeLoopbackPort();
  auto r = StartRelay(fmt::format("nats://relay:{}@127.0.0.1:{}", later.password(), port));
  ASSERT_TRUE(r);
  EXPECT_NE(HttpGet(r->metrics_port, "/readyz").find(" 503 "), std::string::npos);
  TestClient a(r->port), b(r->port);
  a.RegisterOk(KeyOf(1));
  b.RegisterOk(KeyOf(2));
  ASSERT_TRUE(WaitReachable(a, b, KeyOf(2), Scaled(5s))) << "local delivery does not wait for NATS";
  ASSERT_TRUE(later.Add(port));
  EXPECT_TRUE(r->WaitMetric("qel_vorn_backplane_up", [](double v) { return v == 1; }, Scaled(15s)))
      << r->process.Stderr();
  EXPECT_NE(HttpGet(r->metrics_port, "/readyz").find(" 200 "), std::string::npos);
}

// A file named by a backplane flag that cannot be read ends start-up with
// status 1 and a message naming the flag.
TEST(RegionStart, AnUnreadableBackplaneFileEndsStartUp) {
  for (const char* flag : {"--nats-creds", "--nats-ca"}) {
    SCOPED_TRACE(flag);
    Process p(Vorn(), {"--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", "", "--nats",
                       "nats://127.0.0.1:1", flag, "/nonexistent/vorn-test-file"});
    auto status = p.Wait(Scaled(10s));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(p.Stderr().find(std::string("vorn: ") + flag + ": "), std::string::npos) << p.Stderr();
  }
}

}  // namespace
}  // namespace vorn::testing
