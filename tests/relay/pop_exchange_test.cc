// The registration proof exchange over real loopback connections: the gate
// in the connection handler, grace and enforce mode, every way a client can
// fail the exchange, the counters and the throttled refusal line.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <set>

#include "protocol/pop.h"
#include "protocol/popkey.h"
#include "support/relay_harness.h"

namespace vorn::testing {
namespace {

using protocol::Key32;

const relay::RelayMetrics& M() { return relay::Metrics(); }

Key32 Unhex32(std::string_view hex) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

Bytes Unhex(std::string_view hex) {
  Bytes b(hex.size() / 2);
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return b;
}

// A client's key pair.
struct KeyPair {
  Key32 priv;
  PeerKey pub;
};

KeyPair NewKeyPair() {
  auto priv = protocol::GeneratePrivateKey();
  EXPECT_TRUE(priv);
  auto pub = protocol::X25519PublicKey(*priv);
  EXPECT_TRUE(pub);
  return {*priv, *pub};
}

// A fixed relay key (any 32 bytes will do).
const Key32 kRelayPriv = Unhex32("4c426ff882fcac1ef1bede44168b75a182dad0d9f4f227075c60a7d234f78bc7");

enum class Mode { kDisabled, kGrace, kEnforce };

std::unique_ptr<relay::Server> NewServer(Mode mode) {
  if (mode == Mode::kDisabled) return relay::Server::NewServer();
  auto s = relay::Server::NewServerWithPoP(mode == Mode::kEnforce, kRelayPriv);
  EXPECT_TRUE(s);
  return std::move(*s);
}

// Replaces the process-wide random source for its lifetime.
class RandomOverride {
 public:
  explicit RandomOverride(protocol::RandomSource src) { protocol::SetRandomSource(std::move(src)); }
  ~RandomOverride() { protocol::SetRandomSource(nullptr); }
};

// The PoP counters, read at construction; Delta() gives what moved since.
struct PopCounters {
  std::uint64_t reject, verify_fail, proof_timeout, grace_accept;
  static PopCounters Now() {
    return {M().pop_reject.Value(), M().pop_verify_fail.Value(), M().pop_proof_timeout.Value(),
            M().pop_grace_accept.Value()};
  }
  PopCounters Delta() const {
    PopCounters n = Now();
    return {n.reject - reject, n.verify_fail - verify_fail, n.proof_timeout - proof_timeout,
            n.grace_accept - grace_accept};
  }
  bool operator==(const PopCounters&) const = default;
};

void PrintTo(const PopCounters& c, std::ostream* os) {
  *os << "{reject " << c.reject << ", verify_fail " << c.verify_fail << ", proof_timeout " << c.proof_timeout
      << ", grace_accept " << c.grace_accept << "}";
}

// The refusal line is throttled per reason for the whole process, for 60 s.
// Under ctest every test case runs in a process of its own; when several
// refusals of one reason happen in one process (cases of one test, or the
// whole binary run at once, well within 60 s), only the first prints.
// FirstOfReason is called for every refusal a test causes, and says whether
// that refusal should print its line.
std::mutex seen_mu;
std::set<std::string> seen_reasons;

bool FirstOfReason(const std::string& reason) {
  std::lock_guard lock(seen_mu);
  return seen_reasons.insert(reason).second;
}

bool ReasonSeen(const std::string& reason) {
  std::lock_guard lock(seen_mu);
  return seen_reasons.contains(reason);
}

// The message of a captured log line, without its timestamp and newline.
std::string Message(std::string line) {
  if (line.ends_with('\n')) line.pop_back();
  return line.size() >= 20 ? line.substr(20) : line;
}

std::vector<std::string> RejectLines(LogCapture& logs, const std::string& reason) {
  std::vector<std::string> out;
  for (auto& l : logs.Matching("vorn: PoP reject (" + reason + ")")) out.push_back(Message(l));
  return out;
}

std::string ExpectedRejectLine(const std::string& reason, const PeerKey& key, std::uint16_t port,
                               const std::string& suffix) {
  return fmt::format(
      "vorn: PoP reject ({}) for peer {:02x}{:02x}{:02x}{:02x} at 127.0.0.1:{} (+0 more of this kind since the last "
      "line; see qel_vorn_pop_reject_total){}",
      reason, key[0], key[1], key[2], key[3], port, suffix);
}

// The frames the relay sends until it closes the connection; `closed` says
// whether it did within `timeout`.
std::vector<Frame> FramesUntilClose(TestClient& c, bool& closed, std::chrono::milliseconds timeout = 5s) {
  std::vector<Frame> out;
  auto end = std::chrono::steady_clock::now() + timeout;
  closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return out;
    auto f = c.Read(left);
    if (!f) {
      closed = !IsTimeout(f.error());
      return out;
    }
    out.push_back(std::move(*f));
  }
}

// Expects exactly one ERROR "registration proof required" and then the end
// of the connection: no REGISTER_ACK, no PONG, nothing else.
void ExpectRefused(TestClient& c, std::chrono::milliseconds timeout = 5s) {
  bool closed = false;
  auto frames = FramesUntilClose(c, closed, timeout);
  ASSERT_EQ(frames.size(), 1u) << "first type " << (frames.empty() ? -1 : int(frames[0].type));
  EXPECT_EQ(frames[0].type, protocol::kError);
  EXPECT_EQ(Text(frames[0].payload), protocol::kReasonProofRequired);
  EXPECT_TRUE(closed);
}

// Sends REGISTER with the capability byte and reads the challenge, which
// must carry the relay's public key in its first half.
std::array<std::uint8_t, 64> Challenge(TestClient& c, const PeerKey& key, const relay::Server& server) {
  std::array<std::uint8_t, 64> ch{};
  EXPECT_TRUE(c.Register(key, 1));
  auto f = c.Read();
  EXPECT_TRUE(f) << f.error().message();
  if (!f) return ch;
  EXPECT_EQ(f->type, protocol::kRegisterChallenge);
  EXPECT_EQ(f->payload.size(), 64u);
  if (f->payload.size() != 64) return ch;
  std::copy(f->payload.begin(), f->payload.end(), ch.begin());
  EXPECT_TRUE(std::equal(server.RelayPub.begin(), server.RelayPub.end(), ch.begin()));
  return ch;
}

Bytes Proof(const KeyPair& kp, const std::array<std::uint8_t, 64>& ch) {
  auto p = protocol::ComputeProof(kp.priv, ch);
  EXPECT_TRUE(p);
  return p ? Bytes(p->begin(), p->end()) : Bytes(32);
}

void ExpectAck(TestClient& c) {
  auto f = c.Read();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, protocol::kRegisterAck);
}

// Runs the whole exchange correctly and expects REGISTER_ACK.
void RegisterWithProof(TestClient& c, const KeyPair& kp, const relay::Server& server) {
  auto ch = Challenge(c, kp.pub, server);
  ASSERT_TRUE(c.Send(protocol::kRegisterProof, Proof(kp, ch)));
  ExpectAck(c);
}

Bytes FrameBytes(std::uint8_t type, const Bytes& payload) {
  Bytes b(protocol::kHeaderLen);
  protocol::PutHeader(b.data(), type, payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(Enforce, CorrectProofIsAdmitted) {
  LogCapture logs;
  RelayHarness relay(NewServer(Mode::kEnforce));
  PopCounters before = PopCounters::Now();

  // Known answer (the worked example of docs/proof-of-possession.md): with
  // the nonce fixed, the challenge and the accepted proof are exactly the
  // published bytes, computed by an independent implementation.
  TestClient kat(relay.port());
  {
    const Bytes nonce = Unhex("9bdeaa896db1ba7feb6acfd0cebf806edf79f7a033dc7c073fb07e5495c869bc");
    RandomOverride fixed([&](std::span<std::uint8_t> out) {
      std::copy_n(nonce.begin(), std::min(out.size(), nonce.size()), out.begin());
      return Error();
    });
    auto ch = Challenge(kat, Unhex32("09e06cb3e87704e6dce157dbae492493553e84d8b309e82e974bb10f3e1cae26"), relay.server());
    EXPECT_EQ(Bytes(ch.begin(), ch.end()),
              Unhex("f01f6a08eabb7c0a76bb805cd7d9328661dcfc630896b383d5d895f7ea1aab7c"
                    "9bdeaa896db1ba7feb6acfd0cebf806edf79f7a033dc7c073fb07e5495c869bc"));
    ASSERT_TRUE(kat.Send(protocol::kRegisterProof,
                         Unhex("1878b50dbbf6eeed2df13bfcfb6fd1855d1151a5292bd457ec6e1364142a5b66")));
    ExpectAck(kat);
  }

  // Fresh keys and the real random source: every challenge has its own
  // nonce, and the registered client is served.
  KeyPair a = NewKeyPair(), b = NewKeyPair();
  TestClient ca(relay.port()), cb(relay.port());
  auto cha = Challenge(ca, a.pub, relay.server());
  auto chb = Challenge(cb, b.pub, relay.server());
  EXPECT_FALSE(std::equal(cha.begin() + 32, cha.end(), chb.begin() + 32));
  ASSERT_TRUE(ca.Send(protocol::kRegisterProof, Proof(a, cha)));
  ASSERT_TRUE(cb.Send(protocol::kRegisterProof, Proof(b, chb)));
  ExpectAck(ca);
  ExpectAck(cb);
  ASSERT_TRUE(ca.Send(protocol::kPing, {}));
  auto pong = ca.Read();
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->type, protocol::kPong);
  EXPECT_TRUE(Eventually([&] { return relay.server().RegisteredCount() == 3; }));

  EXPECT_EQ(before.Delta(), PopCounters{});
  EXPECT_TRUE(logs.Matching("PoP reject").empty());
}

// What a client does after the challenge, and how the relay must refuse it.
struct Refusal {
  const char* name;
  // Bytes sent after the challenge, from the correct proof and the nonce.
  std::function<Bytes(const Bytes& proof, std::span<const std::uint8_t, 32> nonce)> answer;
  bool half_close;  // end the client's side of the stream afterwards
  bool low_order_key;
  std::string reason;
  std::string suffix;
  std::uint64_t verify_fail;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const Refusal kRefusals[] = {
    {"WrongByte",
     [](const Bytes& p, auto) {
       Bytes q = p;
       q.back() ^= 0x01;
       return FrameBytes(protocol::kRegisterProof, q);
     },
     false, false, "verify-failed", "", 1},
    {"Short",
     [](const Bytes& p, auto) { return FrameBytes(protocol::kRegisterProof, Bytes(p.begin(), p.begin() + 31)); },
     false, false, "verify-failed", ": vorn: proof payload len 31, want 32", 1},
    // The correct tag with one byte more must not pass on its first 32.
    {"CorrectPlusOne",
     [](const Bytes& p, auto) {
       Bytes q = p;
       q.push_back(0);
       return FrameBytes(protocol::kRegisterProof, q);
     },
     false, false, "verify-failed", ": vorn: proof payload len 33, want 32", 1},
    // A low-order key makes the shared secret all zero: the tag over zeros
    // is computable by anyone and must be refused.
    {"LowOrderKey",
     [](const Bytes&, std::span<const std::uint8_t, 32> nonce) {
       Bytes zeros(32, 0);
       auto t = protocol::PopTag(zeros, nonce);
       EXPECT_TRUE(t);
       return FrameBytes(protocol::kRegisterProof, t ? Bytes(t->begin(), t->end()) : Bytes(32));
     },
     false, true, "verify-failed", "", 1},
    // Another frame type is discarded unanswered (no PONG).
    {"PingInstead", [](const Bytes&, auto) { return FrameBytes(protocol::kPing, {1, 2}); }, false, false,
     "no-proof", "", 0},
    {"EndOfStream", [](const Bytes&, auto) { return Bytes{}; }, true, false, "no-proof", ": EOF", 0},
    {"TornHeader", [](const Bytes&, auto) { return Bytes{0xDE, 0x12, 0xFE}; }, true, false, "no-proof",
     ": unexpected EOF", 0},
    {"BadMagic", [](const Bytes&, auto) { return Bytes{0x34, 0xFE, 0x12, 0xDE, 9, 0, 32}; }, false, false,
     "no-proof", ": vorn: bad magic", 0},
    // Refused at the header, with nothing of the announced payload sent: a
    // connection that is not registered never waits for, nor buffers, more
    // than a proof.
    {"HugeProofAnnounced", [](const Bytes&, auto) { return Bytes{0xDE, 0x12, 0xFE, 0x34, 9, 0xFF, 0xFF}; }, false,
     false, "verify-failed", ": vorn: proof payload len 65535, want 32", 1},
    {"HugeOtherFrameAnnounced", [](const Bytes&, auto) { return Bytes{0xDE, 0x12, 0xFE, 0x34, 3, 0xFF, 0xFF}; },
     false, false, "no-proof", "", 0},
    {"ProofCutShort",
     [](const Bytes& p, auto) {
       Bytes b = FrameBytes(protocol::kRegisterProof, p);
       b.resize(b.size() - 20);
       return b;
     },
     true, false, "no-proof", ": unexpected EOF", 0},
};

class EnforceRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(EnforceRefusal, ErrorCloseCountAndLine) {
  const Refusal& r = GetParam();
  LogCapture logs;
  RelayHarness relay(NewServer(Mode::kEnforce));
  KeyPair kp = NewKeyPair();
  if (r.low_order_key) kp.pub.fill(0);
  PopCounters before = PopCounters::Now();

  TestClient c(relay.port());
  auto ch = Challenge(c, kp.pub, relay.server());
  ASSERT_TRUE(c.WriteRaw(r.answer(Proof(kp, ch), std::span<const std::uint8_t, 32>(ch.data() + 32, 32))));
  if (r.half_close) {
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  }
  ExpectRefused(c);

  EXPECT_EQ(before.Delta(), (PopCounters{1, r.verify_fail, 0, 0}));
  EXPECT_EQ(relay.server().RegisteredCount(), 0u);
  auto lines = RejectLines(logs, r.reason);
  if (FirstOfReason(r.reason)) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], ExpectedRejectLine(r.reason, kp.pub, c.local_port(), r.suffix));
  } else {
    EXPECT_TRUE(lines.empty()) << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, EnforceRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The proof deadline (10 s in the relay) is set to 1 s here.
TEST(Enforce, NoAnswerTimesOutAtTheProofDeadline) {
  LogCapture logs;
  auto server = NewServer(Mode::kEnforce);
  server->ProofDeadline = 1s;
  RelayHarness relay(std::move(server));
  KeyPair kp = NewKeyPair();
  PopCounters before = PopCounters::Now();
  TestClient c(relay.port());
  (void)Challenge(c, kp.pub, relay.server());
  auto start = std::chrono::steady_clock::now();
  ExpectRefused(c, 10s);
  // The relay waits for its full proof deadline before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);

  EXPECT_EQ(before.Delta(), (PopCounters{1, 0, 1, 0}));
  auto lines = RejectLines(logs, "no-proof");
  if (FirstOfReason("no-proof")) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], ExpectedRejectLine("no-proof", kp.pub, c.local_port(), ": " + ErrTimeout().message()));
  } else {
    EXPECT_TRUE(lines.empty()) << lines[0];
  }
}

TEST(Enforce, ProofDeadlineCountsFromTheChallenge) {
  // REGISTER late in its own window, the proof well after the challenge:
  // later than the register deadline after the connection opened, within
  // the proof deadline (both shortened from 10 s to 1 s, and all four
  // stretched alike on a slow machine, VORN_TEST_TIME_SCALE).
  auto server = NewServer(Mode::kEnforce);
  server->RegisterDeadline = Scaled(1s);
  server->ProofDeadline = Scaled(1s);
  RelayHarness relay(std::move(server));
  KeyPair kp = NewKeyPair();
  TestClient c(relay.port());
  std::this_thread::sleep_for(Scaled(600ms));
  auto ch = Challenge(c, kp.pub, relay.server());
  std::this_thread::sleep_for(Scaled(500ms));
  ASSERT_TRUE(c.Send(protocol::kRegisterProof, Proof(kp, ch)));
  ExpectAck(c);
}

// Refusals decided before any challenge is sent.
TEST(Enforce, RefusedBeforeTheChallenge) {
  struct Case {
    const char* name;
    bool capability;
    bool failing_random;
    std::string reason;  // empty: no line at all
  };
  const Case cases[] = {
      {"no capability", false, false, ""},
      {"random source fails", true, true, "rand-failed"},
  };
  LogCapture logs;
  RelayHarness relay(NewServer(Mode::kEnforce));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KeyPair kp = NewKeyPair();
    PopCounters before = PopCounters::Now();
    std::size_t lines_before = logs.Lines().size();
    {
      std::optional<RandomOverride> broken;
      if (k.failing_random)
        broken.emplace([](std::span<std::uint8_t>) { return Error::New("entropy source unavailable"); });
      TestClient c(relay.port());
      ASSERT_TRUE(k.capability ? c.Register(kp.pub, 1) : c.Register(kp.pub));
      ExpectRefused(c);
      if (!k.reason.empty() && FirstOfReason(k.reason)) {
        auto lines = RejectLines(logs, k.reason);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], ExpectedRejectLine(k.reason, kp.pub, c.local_port(), ": entropy source unavailable"));
      }
    }
    EXPECT_EQ(before.Delta(), (PopCounters{1, 0, 0, 0}));
    EXPECT_EQ(relay.server().RegisteredCount(), 0u);
    if (k.reason.empty()) {
      EXPECT_EQ(logs.Lines().size(), lines_before);
    }
  }
}

TEST(Enforce, RefusalLeavesTheRegisteredOwnerInPlace) {
  RelayHarness relay(NewServer(Mode::kEnforce));
  KeyPair owner = NewKeyPair(), sender = NewKeyPair();
  TestClient a(relay.port());
  RegisterWithProof(a, owner, relay.server());

  // Somebody who merely knows the owner's key tries to take it over.
  TestClient impostor(relay.port());
  auto ch = Challenge(impostor, owner.pub, relay.server());
  Bytes guess = Proof(sender, ch);  // a tag made with the wrong private key
  ASSERT_TRUE(impostor.Send(protocol::kRegisterProof, guess));
  ExpectRefused(impostor);
  (void)FirstOfReason("verify-failed");

  TestClient s(relay.port());
  RegisterWithProof(s, sender, relay.server());
  EXPECT_EQ(relay.server().RegisteredCount(), 2u);
  ASSERT_TRUE(s.SendTo(owner.pub, {7, 7, 7}));
  auto f = a.Read();
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->type, protocol::kRecv);
  EXPECT_EQ(f->payload, [&] {
    Bytes b(sender.pub.begin(), sender.pub.end());
    b.insert(b.end(), {7, 7, 7});
    return b;
  }());
}

TEST(Grace, ChallengedClientIsAdmittedAndItsProofIgnored) {
  LogCapture logs;
  RelayHarness relay(NewServer(Mode::kGrace));
  KeyPair kp = NewKeyPair();
  PopCounters before = PopCounters::Now();
  TestClient c(relay.port());
  auto ch = Challenge(c, kp.pub, relay.server());
  // REGISTER_ACK follows at once: a read bound well below the 10 s proof
  // deadline fails if the relay waits for a proof.
  {
    auto f = c.Read(3s);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->type, protocol::kRegisterAck);
  }
  Bytes good = Proof(kp, ch), bad = good;
  bad[0] ^= 0xff;
  for (const Bytes& p : {bad, good, Bytes(5, 1)}) {
    ASSERT_TRUE(c.Send(protocol::kRegisterProof, p));
    ASSERT_TRUE(c.Send(protocol::kPing, {}));
    auto f = c.Read();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->type, protocol::kPong);
  }
  EXPECT_EQ(relay.server().RegisteredCount(), 1u);
  EXPECT_EQ(before.Delta(), PopCounters{});
  EXPECT_TRUE(logs.Matching("PoP reject").empty());
}

// Registrations that get REGISTER_ACK as their very first frame.
TEST(Gate, AdmittedWithoutChallenge) {
  struct Case {
    const char* name;
    Mode mode;
    bool capability;
    bool failing_random;
    std::uint64_t grace_accept;
  };
  const Case cases[] = {
      {"disabled, capability ignored", Mode::kDisabled, true, false, 0},
      {"grace, no capability", Mode::kGrace, false, false, 1},
      {"grace, random source fails", Mode::kGrace, true, true, 0},
  };
  LogCapture logs;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RelayHarness relay(NewServer(k.mode));
    KeyPair kp = NewKeyPair();
    PopCounters before = PopCounters::Now();
    std::optional<RandomOverride> broken;
    if (k.failing_random) broken.emplace([](std::span<std::uint8_t>) { return Error::New("no entropy"); });
    TestClient c(relay.port());
    ASSERT_TRUE(k.capability ? c.Register(kp.pub, 1) : c.Register(kp.pub));
    ExpectAck(c);
    // The connection is registered and nothing else was queued for it.
    ASSERT_TRUE(c.Send(protocol::kPing, {}));
    auto f = c.Read();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->type, protocol::kPong);
    EXPECT_EQ(relay.server().RegisteredCount(), 1u);
    EXPECT_EQ(before.Delta(), (PopCounters{0, 0, 0, k.grace_accept}));
  }
  EXPECT_TRUE(logs.Matching("PoP").empty());
}

TEST(RejectLog, ThrottledPerReason) {
  if (ReasonSeen("no-proof") || ReasonSeen("verify-failed"))
    GTEST_SKIP() << "the process-wide throttle was already used in this process; run this case on its own";
  (void)FirstOfReason("no-proof");
  (void)FirstOfReason("verify-failed");
  LogCapture logs;
  RelayHarness relay(NewServer(Mode::kEnforce));
  PopCounters before = PopCounters::Now();

  // First no-proof: a line with the count 0.
  KeyPair k1 = NewKeyPair();
  TestClient c1(relay.port());
  (void)Challenge(c1, k1.pub, relay.server());
  ASSERT_EQ(::shutdown(c1.fd(), SHUT_WR), 0);
  ExpectRefused(c1);

  // A verify-failed in between has its own throttle key and line.
  KeyPair k2 = NewKeyPair();
  TestClient c2(relay.port());
  (void)Challenge(c2, k2.pub, relay.server());
  ASSERT_TRUE(c2.Send(protocol::kRegisterProof, Bytes(32, 0x5a)));
  ExpectRefused(c2);

  // Second no-proof within the interval: counted, not printed.
  KeyPair k3 = NewKeyPair();
  TestClient c3(relay.port());
  (void)Challenge(c3, k3.pub, relay.server());
  ASSERT_TRUE(c3.Send(protocol::kPing, {}));
  ExpectRefused(c3);

  EXPECT_EQ(before.Delta(), (PopCounters{3, 1, 0, 0}));
  EXPECT_EQ(RejectLines(logs, "no-proof"),
            std::vector<std::string>{ExpectedRejectLine("no-proof", k1.pub, c1.local_port(), ": EOF")});
  EXPECT_EQ(RejectLines(logs, "verify-failed"),
            std::vector<std::string>{ExpectedRejectLine("verify-failed", k2.pub, c2.local_port(), "")});
  EXPECT_EQ(logs.Matching("PoP reject").size(), 2u);
}

// The operator's recipes for a relay key (docs/proof-of-possession.md), run
// as written: the key text must parse as a pop key, and the public-key
// recipe must give the key that the relay puts in its challenges.
TEST(OperatorRecipe, OpensslKeyIsAcceptedAndItsPublicKeyMatches) {
  // Runs `cmd` in `dir` with a time bound; its output, or nothing on failure.
  auto run = [](const std::string& dir, const std::string& cmd) -> std::optional<std::string> {
    FILE* p = ::popen(("cd " + dir + " && timeout 20 sh -c '" + cmd + "'").c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    return out;
  };
  if (!run("/", "command -v openssl >/dev/null")) GTEST_SKIP() << "openssl not installed";
  char tmpl[] = "/tmp/vorn-pop-recipe-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;

  // Without a file.
  auto direct = run(dir, "openssl genpkey -algorithm x25519 -outform DER | tail -c 32 | base64");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->size(), 45u) << *direct;  // 44 characters and a newline
  EXPECT_TRUE(protocol::ParsePoPKey(*direct)) << *direct;

  // With a PEM file, and the public key for clients that pin it.
  ASSERT_TRUE(run(dir, "openssl genpkey -algorithm x25519 -out relay-pop.pem"));
  auto key_text = run(dir, "openssl pkey -in relay-pop.pem -outform DER | tail -c 32 | base64");
  auto pub_text = run(dir, "openssl pkey -in relay-pop.pem -pubout -outform DER | tail -c 32 | base64");
  (void)run("/", "rm -rf " + dir);
  ASSERT_TRUE(key_text && pub_text);
  auto key = protocol::ParsePoPKey(*key_text);
  ASSERT_TRUE(key) << key.error().message();
  auto server = relay::Server::NewServerWithPoP(true, *key);
  ASSERT_TRUE(server);
  EXPECT_EQ(protocol::EncodeBase64((*server)->RelayPub) + "\n", *pub_text);
}

}  // namespace
}  // namespace vorn::testing
