// The backplane against real nats-server processes on loopback: a cluster
// of two servers joined by routes, started with the shipped configuration's
// settings (support/nats_cluster.h), and Backplane instances connected to
// them as two or three relays would be. Skipped when nats-server is not
// installed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backplane/backplane.h"
#include "backplane/backplane_metrics.h"
#include "common/log.h"
#include "support/nats_cluster.h"
#include "support/tls_cert.h"
#include "support/timing.h"

// ThreadSanitizer (make tsan): the NATS client reads and writes one TLS
// connection from two of its threads at once, inside OpenSSL, which is not
// instrumented; those reports are the library's, not ours.
extern "C" const char* __tsan_default_suppressions() { return "race:libssl.so.3\nrace:libcrypto.so.3\n"; }

namespace vorn::backplane {
namespace {

using namespace std::chrono_literals;
using testing::NatsCluster;
using testing::Scaled;
using Bytes = std::vector<std::uint8_t>;

PeerKey Key(std::uint8_t fill) {
  PeerKey k;
  k.fill(fill);
  return k;
}

// What a relay core would see: every frame delivered, every key taken over.
class RecordingSink : public BackplaneSink {
 public:
  struct Got {
    RelayId relay;
    PeerKey from, to;
    Bytes data;
  };
  void Deliver(std::shared_ptr<const InBatch> batch) override {
    std::lock_guard lock(mu_);
    for (const auto& f : batch->frames) got_.push_back({batch->from_relay, f.from, f.to, Bytes(f.data.begin(), f.data.end())});
    cv_.notify_all();
  }
  void TakenOver(const PeerKey& key, Stamp local) override {
    std::lock_guard lock(mu_);
    taken_.emplace_back(key, local);
    cv_.notify_all();
  }
  bool WaitFrames(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return got_.size() >= n; });
  }
  bool WaitTaken(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return taken_.size() >= n; });
  }
  std::vector<Got> frames() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::pair<PeerKey, Stamp>> taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  std::vector<std::pair<PeerKey, Stamp>> taken_;
};

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Collects the log lines for the life of the object.
class Lines {
 public:
  Lines() {
    log::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~Lines() { log::SetSink(nullptr); }
  std::size_t Count(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class BackplaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::NatsServerInstalled())
      GTEST_SKIP() << testing::kNatsServer << " not found (Debian package nats-server)";
  }

  // Two servers with a route between them.
  void StartCluster() {
    ASSERT_TRUE(cluster_.Add());
    ASSERT_TRUE(cluster_.Add());
    ASSERT_TRUE(cluster_.WaitRouted());
  }

  std::unique_ptr<Backplane> Make(std::vector<std::string> urls, RecordingSink& sink,
                                  std::function<void(BackplaneOptions&)> tweak = {}) {
    BackplaneOptions o;
    o.urls = std::move(urls);
    if (tweak) tweak(o);
    auto bp = Backplane::Create(std::move(o), &sink);
    EXPECT_TRUE(bp) << (bp ? "" : bp.error().message());
    if (!bp) return nullptr;
    Error e = (*bp)->Start();
    EXPECT_FALSE(e) << e.message();
    return std::move(*bp);
  }

  // Both connected and each hearing the other's heartbeats, so that their
  // subscriptions have crossed the route.
  static void WaitMet(Backplane& a, Backplane& b, std::size_t others = 1) {
    ASSERT_TRUE(a.WaitConnected(Scaled(10s)));
    ASSERT_TRUE(b.WaitConnected(Scaled(10s)));
    ASSERT_TRUE(Eventually([&] { return a.relay_count() == others && b.relay_count() == others; }, Scaled(5s)));
  }

  NatsCluster cluster_;
};

TEST_F(BackplaneTest, ClaimsCrossTheRouteWithinHalfASecondAndSoDoReleases) {
  StartCluster();
  RecordingSink sa, sb;
  auto a = Make({cluster_.server(0).Url()}, sa);
  auto b = Make({cluster_.server(1).Url()}, sb);
  WaitMet(*a, *b);

  auto start = std::chrono::steady_clock::now();
  const Stamp s1 = a->NewStamp();
  ASSERT_TRUE(a->Claim(Key(1), s1));
  ASSERT_TRUE(Eventually([&] { return b->Lookup(Key(1)) == a->relay_id(); }, Scaled(500ms)))
      << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
      << " ms";
  EXPECT_FALSE(a->Lookup(Key(1)));  // local
  a->Release(Key(1), s1);
  ASSERT_TRUE(Eventually([&] { return !b->Lookup(Key(1)); }, Scaled(500ms)));
  EXPECT_FALSE(b->table().Holder(Key(1)));
}

TEST_F(BackplaneTest, TheNewestRegistrationWinsAndAnOlderClaimIsAnsweredNotObeyed) {
  StartCluster();
  RecordingSink sa, sb;
  auto a = Make({cluster_.server(0).Url()}, sa);
  auto b = Make({cluster_.server(1).Url()}, sb);
  WaitMet(*a, *b);

  const Stamp older = a->NewStamp();
  ASSERT_TRUE(a->Claim(Key(7), older));
  ASSERT_TRUE(Eventually([&] { return b->Lookup(Key(7)) == a->relay_id(); }, Scaled(2s)));
  // A later registration on b: a is told to close its client.
  Stamp newer = b->NewStamp();
  if (newer <= older) newer.time_ns = older.time_ns + 1;
  ASSERT_TRUE(b->Claim(Key(7), newer));
  ASSERT_TRUE(sa.WaitTaken(1, Scaled(2s)));
  EXPECT_EQ(sa.taken().at(0).first, Key(7));
  EXPECT_EQ(sa.taken().at(0).second, older);
  EXPECT_EQ(a->Lookup(Key(7)), b->relay_id());
  // a's older registration cannot take the key back (a relay that was
  // frozen and comes back with it).
  EXPECT_FALSE(a->Claim(Key(7), older));

  // A claim older than b's, from a relay that missed b's: b keeps the key
  // and announces its own claim again, which the latecomer hears.
  testing::NatsConn late(cluster_.server(0).Url());
  ASSERT_TRUE(late);
  natsSubscription* sub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&sub, late.nc, PresenceSubject("vorn").c_str()), NATS_OK);
  natsConnection_Flush(late.nc);
  Writer w(Kind::kPresence, 0x4242);
  w.AddUpdate(Op::kClaim, Key(7), older.time_ns);
  Bytes stale = w.Take();
  ASSERT_EQ(natsConnection_Publish(late.nc, PresenceSubject("vorn").c_str(), stale.data(), static_cast<int>(stale.size())),
            NATS_OK);
  bool answered = false;
  auto end = std::chrono::steady_clock::now() + Scaled(3s);
  while (!answered && std::chrono::steady_clock::now() < end) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub, 100) != NATS_OK) continue;
    auto d = Decode({reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(m)),
                     static_cast<std::size_t>(natsMsg_GetDataLength(m))});
    if (d && d->relay == b->relay_id() && d->kind == Kind::kPresence)
      for (const auto& u : d->updates) answered |= u.op == Op::kClaim && u.key == Key(7) && u.time_ns == newer.time_ns;
    natsMsg_Destroy(m);
  }
  natsSubscription_Destroy(sub);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(sb.taken().empty());
  EXPECT_FALSE(b->Lookup(Key(7)));
  EXPECT_EQ(a->Lookup(Key(7)), b->relay_id());
}

TEST_F(BackplaneTest, BatchesAreDeliveredExactlyOnceAndInOrderBothWays) {
  StartCluster();
  RecordingSink sa, sb;
  auto a = Make({cluster_.server(0).Url()}, sa);
  auto b = Make({cluster_.server(1).Url()}, sb);
  WaitMet(*a, *b);

  // Each side sends from two senders (two loops) at once; data sizes vary
  // so that batches fill up and are handed over mid-way as well as at the
  // flushes. The data carries the sender and a sequence number.
  static constexpr std::uint32_t kPerSender = 1500;
  auto send = [](Backplane& from, RelayId to, std::uint8_t sender) {
    OutBatcher out(from);
    for (std::uint32_t i = 0; i < kPerSender; ++i) {
      Bytes data(8 + (i * 37) % 3000, sender);
      for (int j = 0; j < 4; ++j) data[j] = static_cast<std::uint8_t>(i >> (8 * j));
      out.Append(to, Key(sender), Key(static_cast<std::uint8_t>(sender + 100)), data);
      if (i % 50 == 49) out.Flush();
      if (i % 500 == 499) std::this_thread::sleep_for(20ms);  // the publish queue is bounded
    }
  };
  std::vector<std::thread> senders;
  senders.emplace_back(send, std::ref(*a), b->relay_id(), 1);
  senders.emplace_back(send, std::ref(*a), b->relay_id(), 2);
  senders.emplace_back(send, std::ref(*b), a->relay_id(), 3);
  for (auto& t : senders) t.join();
  ASSERT_TRUE(sb.WaitFrames(2 * kPerSender, Scaled(10s)));
  ASSERT_TRUE(sa.WaitFrames(kPerSender, Scaled(10s)));

  auto check = [](const std::vector<RecordingSink::Got>& got, RelayId from, std::initializer_list<std::uint8_t> senders) {
    for (std::uint8_t s : senders) {
      std::uint32_t next = 0;
      for (const auto& g : got) {
        if (g.from != Key(s)) continue;
        EXPECT_EQ(g.relay, from);
        EXPECT_EQ(g.to, Key(static_cast<std::uint8_t>(s + 100)));
        std::uint32_t seq = g.data[0] | g.data[1] << 8 | g.data[2] << 16 | static_cast<std::uint32_t>(g.data[3]) << 24;
        ASSERT_EQ(seq, next) << "sender " << int(s);
        ASSERT_EQ(g.data.size(), 8 + (seq * 37) % 3000);
        ++next;
      }
      EXPECT_EQ(next, kPerSender) << "sender " << int(s);
    }
  };
  check(sb.frames(), a->relay_id(), {1, 2});
  check(sa.frames(), b->relay_id(), {3});
  EXPECT_EQ(sb.frames().size(), 2 * kPerSender);
  EXPECT_EQ(sa.frames().size(), kPerSender);
}

TEST_F(BackplaneTest, ARelayNotHeardFromIsForgottenWithItsKeys) {
  StartCluster();
  RecordingSink sa, sb;
  auto fast = [](BackplaneOptions& o) {
    o.heartbeat_interval = 200ms;
    o.forget_after = 800ms;
  };
  auto a = Make({cluster_.server(0).Url()}, sa, fast);
  auto b = Make({cluster_.server(1).Url()}, sb, fast);
  WaitMet(*a, *b);
  ASSERT_TRUE(a->Claim(Key(3), a->NewStamp()));
  ASSERT_TRUE(a->Claim(Key(4), a->NewStamp()));
  ASSERT_TRUE(Eventually([&] { return b->table().remote_count() == 2; }, Scaled(2s)));
  Lines lines;
  // a goes silent without releasing anything (as a relay that dies).
  const RelayId gone = a->relay_id();
  a.reset();
  // The relay leaves the list of relays heard from before its keys leave
  // the table (the same pass, just after): wait for both.
  ASSERT_TRUE(
      Eventually([&] { return b->relay_count() == 0 && b->table().remote_count() == 0; }, Scaled(3s)));
  EXPECT_FALSE(b->Lookup(Key(3)));
  EXPECT_FALSE(b->Lookup(Key(4)));
  const std::string line = fmt::format("backplane: relay {:016x} not heard for 800 ms, forgot its 2 keys", gone);
  EXPECT_TRUE(Eventually([&] { return lines.Count(line) == 1; }, Scaled(2s)));
}

TEST_F(BackplaneTest, AKilledServerSendsTheRelayToTheOtherUrl) {
  StartCluster();
  Lines lines;
  RecordingSink sa, sb;
  auto a = Make({cluster_.server(0).Url(), cluster_.server(1).Url()}, sa);
  ASSERT_TRUE(a->WaitConnected(Scaled(10s)));
  // The server a is on (the client picks one of its URLs at random), and b
  // on the other.
  const std::size_t on = Eventually([&] { return lines.Count("backplane: connected to") == 1; }, Scaled(2s)) &&
                                 lines.Count(fmt::format(":{}", cluster_.server(0).port())) == 1
                             ? 0
                             : 1;
  auto b = Make({cluster_.server(1 - on).Url()}, sb);
  WaitMet(*a, *b);
  ASSERT_TRUE(a->Claim(Key(9), a->NewStamp()));
  ASSERT_TRUE(Eventually([&] { return b->Lookup(Key(9)) == a->relay_id(); }, Scaled(2s)));

  cluster_.Kill(on);
  ASSERT_TRUE(Eventually([&] { return lines.Count("backplane: reconnected to") == 1; }, Scaled(10s)));
  EXPECT_EQ(lines.Count("backplane: disconnected from nats://127.0.0.1:"), 1u);
  EXPECT_EQ(lines.Count("relay:"), 0u) << "a password in a log line";
  ASSERT_TRUE(Eventually([&] { return a->up(); }, Scaled(2s)));
  // What a held before is still known, claims after the reconnection
  // cross, and so do packets.
  EXPECT_EQ(b->Lookup(Key(9)), a->relay_id());
  ASSERT_TRUE(a->Claim(Key(10), a->NewStamp()));
  ASSERT_TRUE(Eventually([&] { return b->Lookup(Key(10)) == a->relay_id(); }, Scaled(2s)));
  OutBatcher out(*a);
  out.Append(b->relay_id(), Key(9), Key(20), Bytes{1, 2, 3});
  out.Flush();
  ASSERT_TRUE(sb.WaitFrames(1, Scaled(5s)));
  EXPECT_EQ(sb.frames().at(0).data, (Bytes{1, 2, 3}));
}

TEST_F(BackplaneTest, ARelayStartedBeforeAnyServerJoinsWhenOneStarts) {
  const int port = testing::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  RecordingSink sa;
  Lines lines;
  auto a = Make({fmt::format("nats://relay:{}@127.0.0.1:{}", cluster_.password(), port)}, sa);
  EXPECT_FALSE(a->up());
  EXPECT_FALSE(a->ever_connected());
  // Packets for other relays meanwhile are dropped and counted.
  const auto& m = BackplaneMetrics();
  const auto down_before = m.drop_backplane_down.Value();
  {
    OutBatcher out(*a);
    out.Append(77, Key(1), Key(2), Bytes{1});
    out.Append(77, Key(1), Key(2), Bytes{2});
  }
  EXPECT_EQ(m.drop_backplane_down.Value(), down_before + 2);
  ASSERT_TRUE(a->Claim(Key(5), a->NewStamp()));

  ASSERT_TRUE(cluster_.Add(port));
  ASSERT_TRUE(a->WaitConnected(Scaled(10s)));
  EXPECT_EQ(lines.Count(fmt::format("backplane: connected to nats://127.0.0.1:{}", port)), 1u);
  // Its claims made before are announced once it is connected.
  RecordingSink sb;
  auto b = Make({cluster_.server(0).Url()}, sb);
  WaitMet(*a, *b);
  ASSERT_TRUE(Eventually([&] { return b->Lookup(Key(5)) == a->relay_id(); }, Scaled(2s)));
}

TEST_F(BackplaneTest, GarbageOnTheSubjectsIsDroppedCountedAndChangesNothing) {
  StartCluster();
  RecordingSink sa, sb;
  auto a = Make({cluster_.server(0).Url()}, sa);
  auto b = Make({cluster_.server(1).Url()}, sb);
  WaitMet(*a, *b);
  ASSERT_TRUE(a->Claim(Key(1), a->NewStamp()));
  ASSERT_TRUE(Eventually([&] { return b->Lookup(Key(1)) == a->relay_id(); }, Scaled(2s)));

  const auto& m = BackplaneMetrics();
  const auto before = m.drop_malformed.Value();
  testing::NatsConn evil(cluster_.server(1).Url());
  ASSERT_TRUE(evil);
  Writer release(Kind::kPresence, a->relay_id());
  release.AddUpdate(Op::kRelease, Key(1), 1);
  Bytes truncated = release.Take();
  truncated.pop_back();
  Writer batch(Kind::kBatch, a->relay_id());
  batch.AddFrame(Key(1), Key(2), Bytes{1, 2, 3});
  const Bytes whole = batch.Take();
  Bytes cut = whole;
  cut.resize(cut.size() - 1);
  const std::vector<Bytes> garbage = {
      Bytes{}, Bytes{0xff, 0xfe}, Bytes(2000, 0x01), truncated, Encode(Kind::kHeartbeat, 0), cut,
  };
  const std::string to_b = DataSubject("vorn", b->relay_id());
  // Each relay counts what it receives: both receive the presence subject,
  // b alone its own.
  int counted = 0;
  for (const auto& g : garbage) {
    for (const std::string& subject : {PresenceSubject("vorn"), to_b}) {
      ASSERT_EQ(natsConnection_Publish(evil.nc, subject.c_str(), g.data(), static_cast<int>(g.size())), NATS_OK);
      counted += subject == to_b ? 1 : 2;
    }
  }
  // Messages that are well formed but on the wrong subject: a batch among
  // the presence, a heartbeat among the batches.
  ASSERT_EQ(natsConnection_Publish(evil.nc, PresenceSubject("vorn").c_str(), whole.data(), static_cast<int>(whole.size())),
            NATS_OK);
  const Bytes hb = Encode(Kind::kHeartbeat, a->relay_id());
  ASSERT_EQ(natsConnection_Publish(evil.nc, to_b.c_str(), hb.data(), static_cast<int>(hb.size())), NATS_OK);
  counted += 2 + 1;
  natsConnection_Flush(evil.nc);
  ASSERT_TRUE(Eventually([&] { return m.drop_malformed.Value() >= before + counted; }, Scaled(5s)));
  EXPECT_EQ(m.drop_malformed.Value(), before + counted);
  EXPECT_TRUE(sb.frames().empty());
  EXPECT_EQ(b->Lookup(Key(1)), a->relay_id());
  // Still serving: a real batch after the garbage arrives.
  OutBatcher out(*a);
  out.Append(b->relay_id(), Key(1), Key(2), Bytes{4});
  out.Flush();
  ASSERT_TRUE(sb.WaitFrames(1, Scaled(5s)));
  EXPECT_EQ(sb.frames().size(), 1u);
}

// A release that a relay missed while it was cut off from NATS (shorter
// than it takes to be forgotten) leaves it a stale entry; the first packet
// it sends for that key brings the disclaim that drops it.
TEST_F(BackplaneTest, AReleaseMissedDuringAnOutageHealsAtTheFirstPacket) {
  ASSERT_TRUE(cluster_.Add());
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(cluster_.Add(port));
  ASSERT_TRUE(cluster_.WaitRouted());
  RecordingSink sa, sb;
  auto a = Make({cluster_.server(0).Url()}, sa);
  // b must not reach the other server, which the cluster announces.
  auto b = Make({cluster_.server(1).Url()}, sb, [](BackplaneOptions& o) { o.ignore_discovered_servers = true; });
  WaitMet(*a, *b);
  const Stamp s = a->NewStamp();
  ASSERT_TRUE(a->Claim(Key(6), s));
  ASSERT_TRUE(Eventually([&] { return b->Lookup(Key(6)) == a->relay_id(); }, Scaled(2s)));

  cluster_.Kill(1);
  ASSERT_TRUE(Eventually([&] { return !b->up(); }, Scaled(5s)));
  a->Release(Key(6), s);
  ASSERT_TRUE(cluster_.Add(port));
  ASSERT_TRUE(cluster_.WaitRouted());
  ASSERT_TRUE(Eventually([&] { return b->up(); }, Scaled(10s)));
  // b has heard a again since it is back: it missed the release only.
  ASSERT_TRUE(Eventually([&] { return b->relay_count() == 1; }, Scaled(5s)));
  ASSERT_EQ(b->Lookup(Key(6)), a->relay_id());

  OutBatcher out(*b);
  out.Append(a->relay_id(), Key(1), Key(6), Bytes{1});
  out.Flush();
  ASSERT_TRUE(sa.WaitFrames(1, Scaled(5s)));
  EXPECT_TRUE(Eventually([&] { return !b->Lookup(Key(6)); }, Scaled(2s)));
  EXPECT_FALSE(a->table().Holder(Key(6)));
}

// Mutual TLS to NATS, and a reload of the relay's client certificate: the
// server is replaced by one that trusts only the new certificate, which
// the relay reaches only if the reload took effect at its reconnection.
TEST_F(BackplaneTest, MutualTlsAndAReloadedCertificateAtTheNextReconnection) {
  namespace fs = std::filesystem;
  const std::string dir = cluster_.dir().string();
  testing::CertFiles server, first, second;
  for (auto [sub, files] : {std::pair{"server", &server}, std::pair{"first", &first}, std::pair{"second", &second}}) {
    const std::string d = fmt::format("{}/{}", dir, sub);
    fs::create_directories(d);
    ASSERT_TRUE(testing::WriteSelfSignedCert(d, *files));
  }
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::ofstream(fmt::format("{}/both.pem", dir)) << slurp(first.cert) << slurp(second.cert);
  // The relay's files, overwritten by the reload.
  const std::string cert = fmt::format("{}/relay-cert.pem", dir), key = fmt::format("{}/relay-key.pem", dir);
  fs::copy_file(first.cert, cert);
  fs::copy_file(first.key, key);
  auto tls = [&](const std::string& ca) {
    return fmt::format("tls {{\n  cert_file: \"{}\"\n  key_file: \"{}\"\n  ca_file: \"{}\"\n  verify: true\n  timeout: 2\n}}\n",
                       server.cert, server.key, ca);
  };
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(cluster_.Add(port, tls(fmt::format("{}/both.pem", dir)), {server.cert, first.cert, first.key}));

  Lines lines;
  RecordingSink sa;
  auto a = Make({fmt::format("nats://relay:{}@127.0.0.1:{}", cluster_.password(), port)}, sa,
                [&](BackplaneOptions& o) {
                  o.ca_file = server.cert;
                  o.cert_file = cert;
                  o.key_file = key;
                });
  ASSERT_TRUE(a->WaitConnected(Scaled(10s)));

  // An unreadable file is refused and changes nothing.
  fs::rename(key, key + ".away");
  Error e = a->ReloadTLS();
  EXPECT_TRUE(e.message().starts_with("backplane: TLS file: ")) << e.message();
  fs::rename(key + ".away", key);

  fs::copy_file(second.cert, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(second.key, key, fs::copy_options::overwrite_existing);
  ASSERT_FALSE(a->ReloadTLS());
  EXPECT_TRUE(a->up()) << "a reload does not cut a working connection";
  cluster_.Kill(0);
  ASSERT_TRUE(Eventually([&] { return !a->up(); }, Scaled(5s)));
  ASSERT_TRUE(cluster_.Add(port, tls(second.cert), {server.cert, second.cert, second.key}));
  ASSERT_TRUE(Eventually([&] { return a->up(); }, Scaled(10s)));
  EXPECT_EQ(lines.Count("backplane: connecting with the reloaded TLS settings"), 1u);
}

}  // namespace
}  // namespace vorn::backplane
