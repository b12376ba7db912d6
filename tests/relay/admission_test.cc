// Admission: the allow-list parser, the address table, the byte bucket, and
// each setting at work in a relay over real loopback connections (refusal
// texts, counters, log lines, reloads, pacing).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "protocol/pop.h"
#include "protocol/popkey.h"
#include "relay/admission/admission.h"
#include "relay/admission/allow_list.h"
#include "support/relay_harness.h"
#include "vorn/admission_setup.h"

namespace vorn::testing {
namespace {

using relay::Admission;
using relay::AllowList;

const relay::AdmissionMetrics& AM() { return Admission::Metrics(); }

std::string B64(const PeerKey& k) { return protocol::EncodeBase64(k); }
std::string Hex(const PeerKey& k, bool upper = false) {
  std::string s;
  for (auto b : k) s += upper ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
  return s;
}

// A file in the test's temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/vorn-allow-XXXXXX";
    int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
    Write(text);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  void Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------
// The parser.

TEST(AllowListParse, AcceptedForms) {
  const PeerKey a = KeyOf(0x11), b = KeyOf(0xab), c = KeyOf(0x07);
  const std::string text = "# operators\n"
                           "\n"
                           "   \t \n" +
                           B64(a) + "\n" +                              // Base64
                           "  " + Hex(b) + "\talice's laptop  # x\r\n" +  // hex, comment, CRLF
                           Hex(c, true) + "\n" +                        // upper-case hex
                           B64(b) + "\n" +                              // b again, in Base64
                           "\t# " + B64(KeyOf(0x99)) + "\n" +           // commented out
                           B64(KeyOf(0x55));                            // no final line end
  auto list = relay::ParseAllowList(text, "keys.txt");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 4u);
  for (const PeerKey& k : {a, b, c, KeyOf(0x55)}) EXPECT_TRUE(list->Contains(k)) << Hex(k);
  EXPECT_FALSE(list->Contains(KeyOf(0x99)));
  EXPECT_TRUE(std::is_sorted(list->keys().begin(), list->keys().end()));

  for (const char* empty : {"", "\n\n", "# nothing yet\n"}) {
    auto e = relay::ParseAllowList(empty, "keys.txt");
    ASSERT_TRUE(e) << empty;
    EXPECT_EQ(e->size(), 0u);
    EXPECT_FALSE(e->Contains(KeyOf(0)));
  }
}

struct BadList {
  std::string name;
  std::string text;
  std::string error;
};

// The malformed files, each with its message; used at start-up (the
// program test) and at reload (below).
std::vector<BadList> BadLists() {
  const std::string good = B64(KeyOf(1)) + "\n";
  std::string hex_g = Hex(KeyOf(2));
  hex_g[5] = 'g';
  std::string b64_bad = B64(KeyOf(3));
  b64_bad[10] = '*';
  return {
      {"Word", good + "hello\n", "allow-keys F:2: not a key: 5 characters, want 44 of Base64 or 64 hex digits"},
      {"ShortHex", Hex(KeyOf(2)).substr(2) + "\n",
       "allow-keys F:1: not a key: 62 characters, want 44 of Base64 or 64 hex digits"},
      {"BadHexDigit", good + good + hex_g + "\n", "allow-keys F:3: hex key: invalid digit at byte 5"},
      {"BadBase64", b64_bad + "\n", "allow-keys F:1: decode key: illegal base64 data at input byte 10"},
      {"Base64NoPadding", B64(KeyOf(4)).substr(0, 43) + "A\n", "allow-keys F:1: key must be 32 bytes, got 33"},
      {"CommentGlued", B64(KeyOf(5)) + "#laptop\n",
       "allow-keys F:1: not a key: 51 characters, want 44 of Base64 or 64 hex digits"},
      {"NulByte", good + std::string("\0\n", 2), "allow-keys F:2: NUL byte in line"},
      {"CutShort", good + B64(KeyOf(6)).substr(0, 20),
       "allow-keys F:2: not a key: 20 characters, want 44 of Base64 or 64 hex digits"},
  };
}

TEST(AllowListParse, FirstBadLineIsNamed) {
  for (const BadList& c : BadLists()) {
    auto list = relay::ParseAllowList(c.text, "F");
    ASSERT_FALSE(list) << c.name;
    EXPECT_EQ(list.error().message(), c.error) << c.name;
  }
}

// The list's memory stays within 64 bytes a key whatever the file's layout
// (the parser reserves by the file's size).
TEST(AllowListParse, AtMost64BytesAKey) {
  const std::string comment(200, 'c');
  for (int layout = 0; layout < 3; ++layout) {
    std::string text;
    for (std::uint32_t i = 0; i < 5000; ++i) {
      PeerKey k{};
      std::memcpy(k.data(), &i, sizeof i);
      if (layout == 0) text += B64(k) + "\n";
      if (layout == 1) text += Hex(k) + " # " + comment + "\n";
      if (layout == 2) text += "# " + comment + "\n" + B64(k) + "\n" + B64(k) + "\n";  // comments, repeats
    }
    auto list = relay::ParseAllowList(text, "F");
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->size(), 5000u);
    EXPECT_LE(list->MemoryBytes(), 64u * list->size()) << layout;
  }
}

TEST(AllowListLoad, UnreadableFileIsNamed) {
  auto list = relay::LoadAllowList("/nonexistent/vorn-keys");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "allow-keys /nonexistent/vorn-keys: No such file or directory");
  TempFile f(B64(KeyOf(9)) + " ok\n");
  auto good = relay::LoadAllowList(f.path());
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_TRUE(good->Contains(KeyOf(9)));
}

// ---------------------------------------------------------------------------
// Source addresses.

TEST(AddressKey, IPv4AsItselfIPv6ByPrefix) {
  auto k = [](const char* a) { return Admission::AddressKeyOf(a); };
  ASSERT_TRUE(k("192.0.2.1:5"));
  EXPECT_EQ(k("192.0.2.1:5"), k("192.0.2.1:6"));
  EXPECT_EQ(k("192.0.2.1:5"), k("[::ffff:192.0.2.1]:7"));  // mapped on a dual-stack socket
  EXPECT_NE(k("192.0.2.1:5"), k("192.0.2.2:5"));
  EXPECT_EQ(k("[2001:db8:1:2::1]:5"), k("[2001:db8:1:2:ffff:1:2:3]:9"));  // same /64
  EXPECT_NE(k("[2001:db8:1:2::1]:5"), k("[2001:db8:1:3::1]:5"));
  EXPECT_NE(k("[::]:1"), k("0.0.0.0:1"));
  EXPECT_EQ(k("[fe80::1%eth0]:5"), k("[fe80::2]:5"));
  for (const char* bad : {"", "unknown", "[::1", "host.example:5", "1.2.3:4"}) EXPECT_FALSE(k(bad)) << bad;
}

TEST(AddressSlots, CapPerAddressAndTableBoundedByOpenConnections) {
  Admission adm({.max_conns_per_ip = 2});
  const auto before = AM().refused_per_ip.Value();
  {
    auto a1 = adm.TakeAddressSlot("192.0.2.1:1");
    auto a2 = adm.TakeAddressSlot("[::ffff:192.0.2.1]:2");
    auto b1 = adm.TakeAddressSlot("[2001:db8::1]:1");
    ASSERT_TRUE(a1 && a2 && b1);
    EXPECT_EQ(adm.AddressTableSize(), 2u);
    EXPECT_FALSE(adm.TakeAddressSlot("192.0.2.1:3"));
    auto b2 = adm.TakeAddressSlot("[2001:db8::2]:1");
    EXPECT_TRUE(b2);
    EXPECT_FALSE(adm.TakeAddressSlot("[2001:db8::ffff]:1"));
    EXPECT_EQ(AM().refused_per_ip.Value(), before + 2);
    a1.reset();
    auto a3 = adm.TakeAddressSlot("192.0.2.1:4");
    EXPECT_TRUE(a3);
    auto unknown = adm.TakeAddressSlot("");  // not limited, not in the table
    EXPECT_TRUE(unknown);
    EXPECT_EQ(adm.AddressTableSize(), 2u);
  }
  EXPECT_EQ(adm.AddressTableSize(), 0u);
}

// ---------------------------------------------------------------------------
// The byte bucket.

TEST(ReadPacer, DebtIsPaidAtTheRate) {
  using namespace std::chrono;
  const auto t0 = relay::ReadPacer::Clock::time_point{} + hours(1);
  relay::ReadPacer p(1000, 100, t0);  // 1000 B/s, 100 B burst
  p.Spend(100);
  EXPECT_FALSE(p.MayOwe());
  EXPECT_EQ(p.Owed(t0), nanoseconds(0));
  p.Spend(150);  // 150 bytes of debt: 150 ms at 1000 B/s
  EXPECT_TRUE(p.MayOwe());
  EXPECT_EQ(p.Owed(t0), milliseconds(150));
  EXPECT_EQ(p.Owed(t0 + milliseconds(100)), milliseconds(50));
  EXPECT_EQ(p.Owed(t0 + milliseconds(150)), nanoseconds(0));
  EXPECT_FALSE(p.MayOwe());
  // A long idle spell fills the bucket to its burst, no further.
  EXPECT_EQ(p.Owed(t0 + hours(5)), nanoseconds(0));
  EXPECT_EQ(p.tokens(), 100);
  // Refills smaller than a byte are not lost.
  p.Spend(101);
  for (int i = 1; i <= 1000; ++i) (void)p.Owed(t0 + hours(5) + microseconds(i));
  EXPECT_EQ(p.tokens(), 0);
}

// ---------------------------------------------------------------------------
// In a relay.

std::unique_ptr<relay::Server> ServerWith(relay::AdmissionLimits limits, std::shared_ptr<const AllowList> list = {},
                                          std::unique_ptr<relay::Server> s = relay::Server::NewServer()) {
  s->admission = std::make_shared<Admission>(limits);
  if (list) s->admission->SetAllowList(std::move(list));
  return s;
}

std::shared_ptr<const AllowList> ListOf(std::vector<PeerKey> keys) {
  return std::make_shared<const AllowList>(std::move(keys));
}

// Expects ERROR with `reason` and then the end of the connection.
void ExpectRefused(TestClient& c, std::string_view reason) {
  auto f = c.Read();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, protocol::kError);
  EXPECT_EQ(Text(f->payload), reason);
  EXPECT_TRUE(c.ClosedWithin(5s));
}

// A ping answered proves the client is still served and saw no ERROR.
void ExpectPong(TestClient& c) {
  ASSERT_TRUE(c.Send(protocol::kPing, {}));
  auto f = c.Read();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, protocol::kPong);
}

TEST(AllowKeys, UnlistedKeyIsRefusedAndNeverRegistered) {
  LogCapture logs;
  RelayHarness relay(ServerWith({}, ListOf({KeyOf(1), KeyOf(2)})));
  const auto before = AM().refused_not_allowed.Value();
  TestClient a(relay.port());
  a.RegisterOk(KeyOf(1));
  for (int i = 0; i < 3; ++i) {
    TestClient x(relay.port());
    ASSERT_TRUE(x.Register(KeyOf(7)));
    ExpectRefused(x, "client not allowed");
  }
  EXPECT_EQ(AM().refused_not_allowed.Value(), before + 3);
  EXPECT_EQ(relay.server().RegisteredCount(), 1u);
  // A SEND to the refused key is a drop: it was never registered.
  const auto unknown = relay::Metrics().drop_unknown_peer.Value();
  ASSERT_TRUE(a.SendTo(KeyOf(7), {1, 2, 3}));
  ExpectPong(a);  // the allowed client saw nothing of the refusals
  EXPECT_EQ(relay::Metrics().drop_unknown_peer.Value(), unknown + 1);
  // One line per minute, the rest counted.
  auto lines = logs.Matching("vorn: admission refused (not_allowed) for peer 07070707 at 127.0.0.1:");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(logs.Lines());
  EXPECT_NE(lines[0].find("(+0 more of this kind since the last line; see qel_vorn_admission_refused_total)"),
            std::string::npos);
}

struct KeyPair {
  protocol::Key32 priv;
  PeerKey pub;
};
KeyPair NewKeyPair() {
  auto priv = protocol::GeneratePrivateKey();
  auto pub = protocol::X25519PublicKey(*priv);
  return {*priv, *pub};
}

TEST(AllowKeys, WithProofOfPossessionTheListIsAskedOnlyAfterTheProof) {
  const KeyPair listed = NewKeyPair(), stranger = NewKeyPair();
  protocol::Key32 relay_priv{};
  relay_priv.fill(0x42);
  auto pop = relay::Server::NewServerWithPoP(/*enforce=*/true, relay_priv);
  ASSERT_TRUE(pop);
  RelayHarness relay(ServerWith({}, ListOf({listed.pub}), std::move(*pop)));
  auto exchange = [&](const KeyPair& kp, bool prove) {
    auto c = std::make_unique<TestClient>(relay.port());
    EXPECT_TRUE(c->Register(kp.pub, 1));
    auto ch = c->Read();
    EXPECT_TRUE(ch && ch->type == protocol::kRegisterChallenge);
    if (!ch || ch->payload.size() != 64) return c;
    auto tag = protocol::ComputeProof(prove ? kp.priv : NewKeyPair().priv,
                                      std::span<const std::uint8_t, 64>(ch->payload.data(), 64));
    EXPECT_TRUE(c->Send(protocol::kRegisterProof, Bytes(tag->begin(), tag->end())));
    return c;
  };
  // A stranger that cannot prove its key learns only that its proof failed.
  auto c1 = exchange(stranger, false);
  ExpectRefused(*c1, "registration proof required");
  auto c2 = exchange(stranger, true);
  ExpectRefused(*c2, "client not allowed");
  auto c3 = exchange(listed, true);
  auto ack = c3->Read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, protocol::kRegisterAck);
}

TEST(AllowKeys, ReloadDisconnectsDelistedClientsAndABadFileChangesNothing) {
  TempFile file(B64(KeyOf(1)) + "\n" + B64(KeyOf(2)) + "\n");
  RelayHarness relay(ServerWith({}, ListOf({KeyOf(1), KeyOf(2)})));
  Admission& adm = *relay.server().admission;
  TestClient a(relay.port()), b(relay.port());
  a.RegisterOk(KeyOf(1));
  b.RegisterOk(KeyOf(2));

  // Each malformed file: an error naming its line, counted; the list and
  // the clients stay as they were.
  for (const BadList& c : BadLists()) {
    file.Write(c.text);
    const auto errors = AM().reload_error.Value();
    auto list = adm.allow_list();
    Error e = app::ReloadAllowList(adm, relay.server(), file.path());
    std::string want = c.error;
    want.replace(want.find("F:"), 1, file.path());
    EXPECT_EQ(e.message(), want) << c.name;
    EXPECT_EQ(AM().reload_error.Value(), errors + 1);
    EXPECT_EQ(adm.allow_list(), list) << c.name;
  }
  ExpectPong(a);
  ExpectPong(b);

  // A good file: key 2 is gone, key 3 is new.
  const auto ok = AM().reload_ok.Value();
  const auto delisted = AM().delisted.Value();
  file.Write("# rotated\n" + Hex(KeyOf(1)) + " a\n" + Hex(KeyOf(3)) + " c\n");
  ASSERT_FALSE(app::ReloadAllowList(adm, relay.server(), file.path()));
  EXPECT_EQ(AM().reload_ok.Value(), ok + 1);
  EXPECT_EQ(AM().delisted.Value(), delisted + 1);
  EXPECT_EQ(AM().allow_keys.Value(), 2);
  EXPECT_TRUE(b.ClosedWithin(5s));
  ExpectPong(a);
  EXPECT_TRUE(Eventually([&] { return relay.server().RegisteredCount() == 1; }));
  TestClient c(relay.port());
  c.RegisterOk(KeyOf(3));
  TestClient d(relay.port());
  ASSERT_TRUE(d.Register(KeyOf(2)));
  ExpectRefused(d, "client not allowed");
}

TEST(MaxClients, NewKeysBeyondTheCapAreRefusedReplacementsAreNot) {
  RelayHarness relay(ServerWith({.max_clients = 2}));
  const auto before = AM().refused_capacity.Value();
  TestClient a(relay.port()), b(relay.port());
  a.RegisterOk(KeyOf(1));
  b.RegisterOk(KeyOf(2));
  TestClient c(relay.port());
  ASSERT_TRUE(c.Register(KeyOf(3)));
  ExpectRefused(c, "relay at capacity");
  EXPECT_EQ(AM().refused_capacity.Value(), before + 1);
  // The same key again (a client that reconnects) replaces its old
  // connection even at the cap.
  TestClient b2(relay.port());
  b2.RegisterOk(KeyOf(2));
  EXPECT_TRUE(b.ClosedWithin(5s));
  ExpectPong(a);
  ExpectPong(b2);
  // A client that leaves frees its place.
  a.Close();
  ASSERT_TRUE(Eventually([&] { return relay.server().RegisteredCount() == 1; }));
  TestClient d(relay.port());
  d.RegisterOk(KeyOf(4));
}

TEST(MaxConnsPerIp, ExtraConnectionsAreClosedBeforeAnyRead) {
  RelayHarness relay(ServerWith({.max_conns_per_ip = 2}));
  const auto before = AM().refused_per_ip.Value();
  auto a = std::make_unique<TestClient>(relay.port());
  a->RegisterOk(KeyOf(1));
  TestClient b(relay.port());
  b.RegisterOk(KeyOf(2));
  {
    TestClient c(relay.port());
    // Closed at once, before it sent anything, without a byte from the relay.
    auto f = c.Read(5s);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(ErrEOF())) << f.error().message();
  }
  EXPECT_TRUE(Eventually([&] { return AM().refused_per_ip.Value() == before + 1; }));
  ExpectPong(*a);
  a.reset();
  ASSERT_TRUE(Eventually([&] { return relay.server().admission->AddressTableSize() == 1; }));
  TestClient d(relay.port());
  d.RegisterOk(KeyOf(4));
  b.Close();
}

// A client de-listed by a reload while frames it sent wait in its reader's
// buffer (its reader paused by the rate limit): none of them is routed
// after the disconnect, and the client is counted once, as de-listed.
TEST(AllowKeys, ADelistedClientsBufferedFramesAreNotRouted) {
  TempFile file(B64(KeyOf(1)) + "\n" + B64(KeyOf(2)) + "\n" + B64(KeyOf(3)) + "\n");
  RelayHarness relay(ServerWith({.client_rate = 1, .client_burst = 100}, ListOf({KeyOf(1), KeyOf(2), KeyOf(3)})));
  Admission& adm = *relay.server().admission;
  TestClient a(relay.port()), b(relay.port()), c(relay.port());
  a.RegisterOk(KeyOf(1));
  b.RegisterOk(KeyOf(2));
  c.RegisterOk(KeyOf(3));
  const auto pauses = AM().rate_paused.Value();
  const auto delisted = AM().delisted.Value();
  const auto refused = AM().refused_not_allowed.Value();

  // Four SENDs to a in one write: the first empties b's bucket (1 byte/s),
  // so its reader pauses with the other three read but not routed.
  auto frame = [](std::uint8_t mark) {
    Bytes f(protocol::kHeaderLen + 32 + 100, mark);
    protocol::PutHeader(f.data(), protocol::kSend, 32 + 100);
    const PeerKey to = KeyOf(1);
    std::copy(to.begin(), to.end(), f.begin() + protocol::kHeaderLen);
    return f;
  };
  Bytes burst;
  for (std::uint8_t mark : {1, 2, 2, 2}) {
    Bytes f = frame(mark);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(b.WriteRaw(burst));
  auto first = a.Read();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->payload.back(), 1);
  ASSERT_TRUE(Eventually([&] { return AM().rate_paused.Value() > pauses; }));

  file.Write(B64(KeyOf(1)) + "\n" + B64(KeyOf(3)) + "\n");
  ASSERT_FALSE(app::ReloadAllowList(adm, relay.server(), file.path()));
  EXPECT_TRUE(b.ClosedWithin(5s));
  ASSERT_TRUE(Eventually([&] { return relay.server().RegisteredCount() == 2; }));
  EXPECT_EQ(AM().delisted.Value(), delisted + 1);
  EXPECT_EQ(AM().refused_not_allowed.Value(), refused);

  // The next frame a gets is c's, sent after b's reader ended.
  ASSERT_TRUE(c.SendTo(KeyOf(1), Bytes(4, 3)));
  auto next = a.Read();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->payload.back(), 3);
}

// A key's bucket outlives its connection until it would have refilled: the
// next registration of the key starts from it, not from a full bucket.
TEST(ClientRate, AKeysBucketOutlivesItsConnectionUntilRefilled) {
  Admission adm({.client_rate = 1000, .client_burst = 100'000});
  auto p = adm.NewPacer(KeyOf(1));
  p.Spend(150'000);  // 50 s in debt, 150 s from full
  adm.KeepPacer(KeyOf(1), p);
  EXPECT_EQ(adm.KeptBuckets(), 1u);
  auto again = adm.NewPacer(KeyOf(1));
  EXPECT_TRUE(again.MayOwe());
  EXPECT_EQ(again.tokens(), -50'000);
  EXPECT_EQ(adm.KeptBuckets(), 0u);
  EXPECT_EQ(adm.NewPacer(KeyOf(2)).tokens(), 100'000);
  // A full bucket is not kept.
  adm.KeepPacer(KeyOf(3), adm.NewPacer(KeyOf(3)));
  EXPECT_EQ(adm.KeptBuckets(), 0u);

  // The table is bounded: the bucket that refills first makes room.
  for (std::size_t i = 0; i <= Admission::kMaxKeptBuckets; ++i) {
    PeerKey k{};
    std::memcpy(k.data(), &i, sizeof i);
    auto q = adm.NewPacer(k);
    q.Spend(100'000 + i);
    adm.KeepPacer(k, q);
  }
  EXPECT_EQ(adm.KeptBuckets(), Admission::kMaxKeptBuckets);
  PeerKey first{};
  EXPECT_EQ(adm.NewPacer(first).tokens(), 100'000);
}

TEST(ClientRate, ReconnectingGetsNoFreshBurst) {
  // 100 bytes/s, 10,000 at once: the bucket takes 100 s to refill.
  RelayHarness relay(ServerWith({.client_rate = 100, .client_burst = 10'000}));
  const auto pauses = AM().rate_paused.Value();
  {
    TestClient a(relay.port());
    a.RegisterOk(KeyOf(1));
    ASSERT_TRUE(a.SendTo(KeyOf(9), Bytes(10'000, 0)));  // 37 bytes in debt
    ASSERT_TRUE(Eventually([&] { return AM().rate_paused.Value() == pauses + 1; }));
  }
  ASSERT_TRUE(Eventually([&] { return relay.server().RegisteredCount() == 0; }));
  // The same key again: half a burst is more than its bucket holds.
  TestClient again(relay.port());
  again.RegisterOk(KeyOf(1));
  ASSERT_TRUE(again.SendTo(KeyOf(9), Bytes(5'000, 0)));
  EXPECT_TRUE(Eventually([&] { return AM().rate_paused.Value() == pauses + 2; }));
}

TEST(ClientRate, AFloodIsPacedNotDropped) {
  // 400 KB/s with a 64 KiB burst: 1 MB of SENDs takes about 2.3 s.
  constexpr std::uint64_t kRate = 400'000;
  RelayHarness relay(ServerWith({.client_rate = kRate, .client_burst = 65536}));
  const auto drops = relay::Metrics().drop_slow_client.Value();
  const auto pauses = AM().rate_paused.Value();
  TestClient sender(relay.port()), receiver(relay.port()), bystander(relay.port());
  sender.RegisterOk(KeyOf(1));
  receiver.RegisterOk(KeyOf(2));
  bystander.RegisterOk(KeyOf(3));
  constexpr int kFrames = 100;
  const Bytes data(10'000 - 32, 0x5a);  // 10,007 bytes on the wire each
  std::thread flood([&] {
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(sender.SendTo(KeyOf(2), data));
  });
  const auto start = std::chrono::steady_clock::now();
  // The bystander on the same relay is served while the sender waits.
  ExpectPong(bystander);
  int got = 0;
  for (; got < kFrames; ++got) {
    auto f = receiver.Read(10s);
    ASSERT_TRUE(f) << got << ": " << f.error().message();
    ASSERT_EQ(f->type, protocol::kRecv);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  flood.join();
  // The burst plus the rate bound the time from below; there is no upper
  // bound on a loaded machine.
  const double wire = kFrames * 10'007.0;
  EXPECT_GE(secs, (wire - 65536 - 10'007) / kRate * 0.95);
  EXPECT_EQ(relay::Metrics().drop_slow_client.Value(), drops);
  EXPECT_GT(AM().rate_paused.Value(), pauses);
  ExpectPong(sender);
}

}  // namespace
}  // namespace vorn::testing
