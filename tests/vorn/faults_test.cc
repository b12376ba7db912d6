// The vorn program under client faults, as a child process over loopback:
// a receiver that stops reading, connection churn, and malformed frames
// after registration. Counters are read from the metrics endpoint.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/http.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/relay_harness.h"
#include "support/timing.h"

namespace vorn::testing {
namespace {

// The relay as a child process with its metrics endpoint on, and no STUN.
class RelayProcess {
 public:
  RelayProcess()
      : proc_(BuiltProgram("src/vorn/vorn"),
              {"--addr", "127.0.0.1:0", "--metrics-addr", "127.0.0.1:0", "--stun-listen", ""}) {
    EXPECT_TRUE(proc_.WaitForStderr("metrics: serving on ")) << proc_.Stderr();
    EXPECT_TRUE(proc_.WaitForStderr(" listening on ")) << proc_.Stderr();
    std::smatch m;
    std::string err = proc_.Stderr();
    if (std::regex_search(err, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) port_ = std::stoi(m[1]);
    EXPECT_GT(port_, 0);
    mport_ = OtherListeningPort(proc_.pid(), port_);
    EXPECT_GT(mport_, 0);
  }

  int port() const { return port_; }
  Process& proc() { return proc_; }

  // The value of one series ("name" or "name{label=\"value\"}"), or -1.
  double Metric(const std::string& series) {
    std::string body = HttpGet(mport_, "/metrics");
    std::size_t at = body.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(body.substr(at + series.size() + 2));
  }
  // Waits (bounded) until the series has the value.
  bool MetricBecomes(const std::string& series, double want, std::chrono::milliseconds timeout = Scaled(10s)) {
    return proc_.WaitFor([&] { return Metric(series) == want; }, timeout);
  }

  // Descriptors the process holds open.
  int OpenFds() const {
    int n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(proc_.pid()) + "/fd").c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
      ::closedir(d);
    }
    return n;
  }

  // Log lines containing `needle`.
  std::vector<std::string> Lines(const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(proc_.Stderr());
    for (std::string l; std::getline(in, l);)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  int mport_ = 0;
  Process proc_;
  int port_ = 0;
};

const std::string kActive = "qel_vorn_clients_active";
const std::string kSlow = "qel_vorn_dropped_packets_total{reason=\"slow_client\"}";
const std::string kDisconnected = "qel_vorn_dropped_packets_total{reason=\"client_disconnected\"}";
const std::string kUnknown = "qel_vorn_dropped_packets_total{reason=\"unknown_peer\"}";
const std::string kEgress = "qel_vorn_packets_forwarded_total{direction=\"egress\"}";

std::size_t WmemMax() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t lo = 0, def = 0, max = 4 << 20;
  f >> lo >> def >> max;
  return max;
}

// A receiver that stops reading costs the relay a bounded queue: what does
// not fit is dropped and counted, other clients keep getting everything
// sent to them, and the stalled receiver is disconnected once a write has
// waited out the write deadline.
TEST(Faults, StalledReceiverIsCappedThenDisconnected) {
  RelayProcess relay;
  constexpr int kRcvBuf = 4096;
  TestClient stalled(relay.port(), kRcvBuf), sender(relay.port()), c(relay.port()), d(relay.port());
  stalled.RegisterOk(KeyOf(1));
  sender.RegisterOk(KeyOf(2));
  c.RegisterOk(KeyOf(3));
  d.RegisterOk(KeyOf(4));
  ASSERT_TRUE(relay.MetricBecomes(kActive, 4));

  // Fill the stalled receiver until the relay drops for it, then some more.
  constexpr std::size_t kFrame = 60000;
  Bytes big(kFrame, 0x11);
  int sent = 0;
  while (relay.Metric(kSlow) <= 0 && sent < 3000) {
    for (int i = 0; i < 16; ++i, ++sent) ASSERT_TRUE(sender.SendTo(KeyOf(1), big));
  }
  ASSERT_GT(relay.Metric(kSlow), 0) << "no drop after " << sent << " frames";
  for (int i = 0; i < 100; ++i, ++sent) ASSERT_TRUE(sender.SendTo(KeyOf(1), big));

  // Meanwhile a pair of other clients exchanges frames without loss.
  constexpr int kOthers = 200;
  std::jthread others([&] {
    for (int i = 0; i < kOthers; ++i)
      if (!c.SendTo(KeyOf(4), Bytes(1 + i * 97 % 5000, static_cast<std::uint8_t>(i)))) return;
  });
  for (int i = 0; i < kOthers; ++i) {
    auto f = d.Read(10s);
    ASSERT_TRUE(f) << "frame " << i << ": " << f.error().message();
    ASSERT_EQ(f->type, protocol::kRecv);
    ASSERT_EQ(f->payload.size(), 32 + 1 + i * 97 % 5000) << "frame " << i;
    ASSERT_EQ(f->payload.back(), static_cast<std::uint8_t>(i)) << "frame " << i;
  }
  others.join();

  // Every SEND was counted as forwarded or dropped, and what the relay took
  // for the stalled receiver is its queue plus what the two sockets hold.
  ASSERT_TRUE(relay.proc().WaitFor(
      [&] { return relay.Metric(kEgress) + relay.Metric(kSlow) == sent + kOthers; }, Scaled(10s)))
      << "egress " << relay.Metric(kEgress) << " slow " << relay.Metric(kSlow) << " sent " << sent;
  // The queue holds what fits in its byte bound; one write in flight holds
  // at most kMaxWriteBytes and one more block.
  constexpr std::size_t kEncoded = protocol::kHeaderLen + 32 + kFrame;
  constexpr double kQueued = relay::Client::kDataQueueBytes / kEncoded;
  constexpr double kInFlight = relay::Client::kMaxWriteBytes / kEncoded + 2;
  double taken = relay.Metric(kEgress) - kOthers;
  double sockets = static_cast<double>(WmemMax() + 4 * kRcvBuf) / kFrame + 2;
  EXPECT_LE(taken, kQueued + kInFlight + sockets) << "frames taken for a receiver that reads nothing";
  EXPECT_EQ(relay.Metric(kDisconnected), 0);

  // The writer's write waits out its deadline: the stalled client is
  // disconnected and torn down; the others stay. Every frame still queued
  // or in the failed write is counted; those in the sockets are not.
  ASSERT_TRUE(relay.MetricBecomes(kActive, 3, 30s));
  EXPECT_GE(relay.Metric(kDisconnected), kQueued);
  EXPECT_LE(relay.Metric(kDisconnected), taken);
  ASSERT_TRUE(c.Send(protocol::kPing, {}));
  auto pong = c.Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, protocol::kPong);
  // Frames for the stalled key are no longer queued anywhere.
  double unknown = relay.Metric(kUnknown);
  ASSERT_TRUE(sender.SendTo(KeyOf(1), {1}));
  EXPECT_TRUE(relay.MetricBecomes(kUnknown, unknown + 1));
}

// Thousands of short connections from several clients at once, ending every
// way a client can end (clean close after the ACK, close inside a frame,
// reset), leave nothing behind: no registered client, no registry entry,
// no descriptor; and the lines about broken streams stay a short burst.
TEST(Faults, ChurnLeavesNothingBehind) {
  RelayProcess relay;
  {
    // One full cycle first, so lazily opened descriptors are in the baseline.
    TestClient warm(relay.port());
    warm.RegisterOk(KeyOf(0xEE));
  }
  ASSERT_TRUE(relay.MetricBecomes(kActive, 0));
  // The fewest descriptors seen over a moment: a connection just ended (the
  // warm-up's, a scrape's) may still be closing.
  int baseline = relay.OpenFds();
  relay.proc().WaitFor([&] {
    baseline = std::min(baseline, relay.OpenFds());
    return false;
  }, 500ms);
  ASSERT_GT(baseline, 0);

  constexpr int kThreads = 4;
  constexpr int kCycles = 750;
  auto key = [](int t, int i) {
    PeerKey k = KeyOf(0);
    k[0] = static_cast<std::uint8_t>(t);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    k[2] = static_cast<std::uint8_t>(i);
    return k;
  };
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCycles; ++i) {
        TestClient c(relay.port());
        if (!c.Register(key(t, i)) || !c.SendTo(key(t, (i + 1) % kCycles), {1, 2, 3})) ++failures;
        switch (i % 3) {
          case 0: {  // reads the ACK, closes cleanly
            auto f = c.Read();
            if (!f || f->type != protocol::kRegisterAck) ++failures;
            c.Close();
            break;
          }
          case 1:  // ends inside a frame
            if (!c.WriteRaw({0xDE, 0x12, 0xFE, 0x34, 3, 0, 40, 1})) ++failures;
            c.Close();
            break;
          default:
            c.Reset();
            break;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);

  EXPECT_TRUE(relay.MetricBecomes(kActive, 0, 20s)) << relay.Metric(kActive);
  EXPECT_TRUE(relay.proc().WaitFor([&] { return relay.OpenFds() <= baseline; }, 20s))
      << relay.OpenFds() << " descriptors open, " << baseline << " before";
  // No entry is left: a SEND to any of the churned keys finds nobody
  // (a stale entry would count a slow_client drop instead).
  TestClient probe(relay.port());
  probe.RegisterOk(KeyOf(0xEF));
  double unknown = relay.Metric(kUnknown), slow = relay.Metric(kSlow);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kCycles; i += 7) ASSERT_TRUE(probe.SendTo(key(t, i), {9}));
  int probes = kThreads * ((kCycles + 6) / 7);
  EXPECT_TRUE(relay.MetricBecomes(kUnknown, unknown + probes)) << relay.Metric(kUnknown) - unknown;
  EXPECT_EQ(relay.Metric(kSlow), slow);

  // A quarter of the cycles broke their stream inside a frame; only the
  // first few such lines of the minute are written.
  auto lines = relay.Lines("vorn: decode from ");
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 10u);
}

// Malformed frames after registration end that client's connection only,
// with the documented reply and log line; a bystander is unaffected.
TEST(Faults, MalformedFramesAfterRegistrationEndOnlyThatClient) {
  RelayProcess relay;
  TestClient bystander(relay.port());
  bystander.RegisterOk(KeyOf(0xB0));
  struct Case {
    const char* name;
    Bytes wire;
    bool half_close;             // the client ends its side after the bytes
    const char* error;           // ERROR reason sent back, or nullptr
    const char* line;            // log line after the key, or nullptr
  };
  std::vector<Case> cases = {
      {"bad magic", {0x34, 0xFE, 0x12, 0xDE, 3, 0, 0}, false, nullptr, "vorn: bad magic"},
      {"unknown type", {0xDE, 0x12, 0xFE, 0x34, 13, 0, 1, 0}, false, "unsupported frame type", nullptr},
      {"length past the end of the stream", [] {
         Bytes b = {0xDE, 0x12, 0xFE, 0x34, 3, 0xFF, 0xFF};
         b.resize(7 + 1000, 0x22);
         return b;
       }(), true, nullptr, "unexpected EOF"},
      {"second REGISTER", [] {
         Bytes b = {0xDE, 0x12, 0xFE, 0x34, 1, 0, 32};
         b.resize(7 + 32, 0xC1);
         return b;
       }(), false, "unsupported frame type", nullptr},
  };
  std::uint8_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerKey k = KeyOf(static_cast<std::uint8_t>(0xC0 + n++));
    TestClient cl(relay.port());
    cl.RegisterOk(k);
    ASSERT_TRUE(relay.MetricBecomes(kActive, 2));
    std::size_t lines_before = relay.Lines("vorn: decode from ").size();
    ASSERT_TRUE(cl.WriteRaw(c.wire));
    if (c.half_close) ::shutdown(cl.fd(), SHUT_WR);
    if (c.error) {
      auto f = cl.Read();
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->type, protocol::kError);
      EXPECT_EQ(Text(f->payload), c.error);
    }
    EXPECT_TRUE(cl.ClosedWithin(5s));
    EXPECT_TRUE(relay.MetricBecomes(kActive, 1));
    auto lines = relay.Lines("vorn: decode from ");
    if (c.line) {
      ASSERT_TRUE(
          relay.proc().WaitFor([&] { return relay.Lines("vorn: decode from ").size() == lines_before + 1; }, 5s));
      lines = relay.Lines("vorn: decode from ");
      std::string hex;
      for (int i = 0; i < 6; ++i) hex += fmt::format("{:02x}", k[i]);
      EXPECT_TRUE(lines.back().ends_with("vorn: decode from " + hex + ": " + c.line)) << lines.back();
    } else {
      EXPECT_EQ(lines.size(), lines_before);
    }
    // The bystander still gets its replies.
    ASSERT_TRUE(bystander.Send(protocol::kEcho, {n}));
    auto f = bystander.Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, protocol::kEchoReply);
  }
  EXPECT_EQ(relay.Metric(kSlow), 0);
  EXPECT_EQ(relay.Metric(kDisconnected), 0);
}

}  // namespace
}  // namespace vorn::testing
