// The client library against a relay served in-process on 127.0.0.1 over
// real sockets: registration with and without proof of possession, region
// checks, data between two clients, ping and echo, relay refusals as typed
// errors, time-outs.
#include <gtest/gtest.h>

#include "client/blocking.h"
#include "relay/admission/admission.h"
#include "support/relay_harness.h"

namespace vorn::testing {
namespace {

using client::BlockingClient;
using client::Options;
using client::RelayErrc;
using protocol::Key32;

Key32 NewKey() {
  auto k = protocol::GeneratePrivateKey();
  EXPECT_TRUE(k.has_value());
  return *k;
}

// The default argument is evaluated at every call, so two plain Opts(port) calls give two separate
// clients. Pass a key to register one identity twice or to match an allow list.
Options Opts(int port, Key32 priv = NewKey()) {
  Options o;
  o.relay = "127.0.0.1:" + std::to_string(port);
  o.private_key = priv;
  o.timeout = 5s;
  return o;
}

// ASSERT_* needs a void function, so a failed connect is only recorded here and comes back as
// nullptr. Callers must ASSERT on the pointer before they use it.
std::unique_ptr<BlockingClient> MustConnect(Options o) {
  auto c = BlockingClient::Connect(std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// With enforce false a client that offers no proof still gets in. The public half of relay_priv is
// what ChallengeKeyChecked pins through relay_key.
std::unique_ptr<relay::Server> PoPServer(bool enforce, const Key32& relay_priv) {
  auto s = relay::Server::NewServerWithPoP(enforce, relay_priv);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Every proof-of-possession mode against a client with and without the
// capability. An enforce-mode relay admits only a correct proof, so an
// admission there shows that the client answered the challenge right.
TEST(ClientRegister, ProofOfPossessionModes) {
  enum Mode { kOff, kGrace, kEnforce };
  struct Case {
    const char* name;
    Mode mode;
    bool pop;
    bool admitted;
    bool challenged;
  };
  // The rows are every pairing of mode and capability. A challenge is expected only when the relay
  // has proofs on and the client offers them; the one refusal is a plain client under enforce.
  const Case cases[] = {
      {"off, plain", kOff, false, true, false},        {"off, capable", kOff, true, true, false},
      {"grace, plain", kGrace, false, true, false},    {"grace, capable", kGrace, true, true, true},
      {"enforce, capable", kEnforce, true, true, true}, {"enforce, plain", kEnforce, false, false, false},
  };
  const Key32 relay_priv = NewKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness relay(c.mode == kOff ? relay::Server::NewServer() : PoPServer(c.mode == kEnforce, relay_priv));
    // The counter is reached through a free function, not through this relay, so it is compared
    // with a reading from before the connect, not with zero.
    double verify_fail = relay::Metrics().pop_verify_fail.Value();
    Options o = Opts(relay.port());
    o.pop = c.pop;
    auto r = BlockingClient::Connect(o);
    if (!c.admitted) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().HasCode(RelayErrc::kProofRequired)) << r.error().message();
      EXPECT_EQ(client::RelayReason(r.error()), "registration proof required");
      EXPECT_EQ(r.error().message(), "relay error: registration proof required");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto& cl = **r;
    EXPECT_EQ(cl.key(), *protocol::X25519PublicKey(o.private_key));
    EXPECT_EQ(cl.challenged(), c.challenged);
    EXPECT_EQ(relay.server().RegisteredCount(), 1u);
    EXPECT_EQ(relay::Metrics().pop_verify_fail.Value(), verify_fail);
    if (c.challenged) {
      // The proof (read and ignored in grace mode) does not disturb the
      // connection: it still answers.
      EXPECT_FALSE(cl.Ping(5s)) << "ping after proof";
    }
  }
}

// The admission refusals each come back with their own code.
TEST(ClientRegister, AdmissionRefusalsAreTyped) {
  const Key32 listed = NewKey();
  auto server = relay::Server::NewServer();
  // One place in all. Nobody is connected when the stranger tries, so its refusal must come from
  // the allow list, not from this limit.
  server->admission = std::make_shared<relay::Admission>(relay::AdmissionLimits{.max_clients = 1});
  server->admission->SetAllowList(std::make_shared<const relay::AllowList>(
      std::vector<protocol::PeerKey>{*protocol::X25519PublicKey(listed), *protocol::X25519PublicKey(NewKey())}));
  RelayHarness relay(std::move(server));
  auto stranger = BlockingClient::Connect(Opts(relay.port()));
  ASSERT_FALSE(stranger.has_value());
  EXPECT_TRUE(stranger.error().HasCode(RelayErrc::kNotAllowed)) << stranger.error().message();
  EXPECT_EQ(stranger.error().message(), "relay error: client not allowed");
  auto first = MustConnect(Opts(relay.port(), listed));
  ASSERT_TRUE(first);
  // The other listed key finds the one place taken.
  Options o = Opts(relay.port());
  o.private_key = NewKey();
  // The key just made is not on the list, which would refuse it with kNotAllowed. Dropping the
  // list leaves the limit of one, and first, still connected, holds that place.
  relay.server().admission->SetAllowList(nullptr);
  auto second = BlockingClient::Connect(o);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().HasCode(RelayErrc::kAtCapacity)) << second.error().message();
  EXPECT_EQ(client::RelayReason(second.error()), "relay at capacity");
}

TEST(ClientRegister, ChallengeKeyChecked) {
  const Key32 relay_priv = NewKey();
  RelayHarness relay(PoPServer(true, relay_priv));
  Options o = Opts(relay.port());
  o.pop = true;

  o.relay_key = *protocol::X25519PublicKey(relay_priv);
  auto ok = BlockingClient::Connect(o);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  // A relay that is not the one expected gets no proof.
  o.private_key = NewKey();
  // A fresh public key cannot match the one in the challenge, so the client itself must end the
  // attempt. The new private key above keeps this attempt apart from the registration ok still
  // holds.
  o.relay_key = *protocol::X25519PublicKey(NewKey());
  auto bad = BlockingClient::Connect(o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("relay key mismatch: challenge carries ")) << bad.error().message();
}

TEST(ClientRegister, RegionReportedAndChecked) {
  auto server = relay::Server::NewServer();
  // The quotes inside the name are there for the mismatch message below, which must show them
  // escaped.
  server->RegionID = "eu \"west\"";
  RelayHarness relay(std::move(server));

  auto c = MustConnect(Opts(relay.port()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->region(), "eu \"west\"");

  Options want = Opts(relay.port());
  want.region = "eu \"west\"";
  EXPECT_TRUE(BlockingClient::Connect(want).has_value());

  want.region = "us-east";
  auto bad = BlockingClient::Connect(want);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(region mismatch: relay reports "eu \"west\"", want "us-east")");
}

TEST(ClientRegister, DialFailures) {
  // Nothing listens: refused at once.
  int port;
  {
    // The inner scope ends the relay before the connect, which leaves a port number that was in
    // use a moment ago and now has no listener.
    RelayHarness gone;
    port = gone.port();
  }
  auto refused = BlockingClient::Connect(Opts(port));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("connect"), std::string::npos) << refused.error().message();

  // A listener that accepts and never answers: the registration time-out.
  asio::io_context io;
  // Port 0 lets the system choose a free port. The kernel completes TCP connections to a listening
  // socket although nothing here calls accept, so the dial succeeds and the wait for an answer is
  // what runs out.
  auto acc = ListenTCP(io, "127.0.0.1:0");
  ASSERT_TRUE(acc.has_value());
  Options o = Opts(acc->local_endpoint().port());
  o.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto silent = BlockingClient::Connect(o);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(IsTimeout(silent.error())) << silent.error().message();
  // The bound lies below the 5s that Opts sets, so meeting it shows that the 300ms given above was
  // applied.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST(ClientData, SendAndReceiveBetweenTwoClients) {
  RelayHarness relay;
  auto a = MustConnect(Opts(relay.port()));
  auto b = MustConnect(Opts(relay.port()));
  ASSERT_TRUE(a && b);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, protocol::kMaxRecvData}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    // Adding size makes the rounds differ: at size 1000 the first bytes are 232 and 7 (1000 and
    // 1031 modulo 256). As 31 is odd, the pattern repeats only after 256 bytes, which exposes
    // shifted data.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + size);
    // Send, Ping and Finish return an Error that tests true when it holds a failure, so
    // ASSERT_FALSE here demands success.
    ASSERT_FALSE(a->Send(b->key(), data));
    auto m = b->Receive(5s);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->type, protocol::kRecv);
    EXPECT_EQ(m->from, a->key());
    EXPECT_EQ(m->data, data);
  }
  // Too large for a RECV: refused locally; the connection is still good.
  Error big = a->Send(b->key(), Bytes(protocol::kMaxRecvData + 1));
  EXPECT_EQ(big.message(), "send: data too large (65504 > 65503 bytes)");
  ASSERT_FALSE(a->Send(b->key(), Bytes{7}));
  auto m = b->Receive(5s);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->data, Bytes{7});
}

TEST(ClientData, ManyFramesArriveInOrder) {
  RelayHarness relay;
  auto a = MustConnect(Opts(relay.port()));
  auto b = MustConnect(Opts(relay.port()));
  ASSERT_TRUE(a && b);
  // Fewer than the relay's queue holds, so none may be dropped; varied
  // sizes make frames straddle the receiver's reads.
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    // Sizes stay within 1 to 3000: i = 1 gives 978, i = 4 gives 909. 977 shares no factor with
    // 3000, so no two of the 200 sizes are equal and a lost or swapped frame shows in the size
    // check alone. The fill byte, at most 199, does not wrap.
    Bytes d(static_cast<std::size_t>(1 + (i * 977) % 3000), static_cast<std::uint8_t>(i));
    ASSERT_FALSE(a->Send(b->key(), d));
  }
  for (int i = 0; i < kCount; ++i) {
    auto m = b->Receive(5s);
    ASSERT_TRUE(m.has_value()) << i << ": " << m.error().message();
    ASSERT_EQ(m->data.size(), static_cast<std::size_t>(1 + (i * 977) % 3000)) << i;
    ASSERT_EQ(m->data[0], static_cast<std::uint8_t>(i)) << i;
  }
}

TEST(ClientData, EchoAndPingKeepPacketsThatArriveMeanwhile) {
  RelayHarness relay;
  auto a = MustConnect(Opts(relay.port()));
  auto b = MustConnect(Opts(relay.port()));
  ASSERT_TRUE(a && b);

  double egress = relay::Metrics().packets_egress.Value();
  ASSERT_FALSE(a->Send(b->key(), Bytes{1, 2, 3}));
  // The RECV is queued for b before b's echo is sent, so it arrives first.
  ASSERT_TRUE(Eventually([&] { return relay::Metrics().packets_egress.Value() >= egress + 1; }));

  Bytes payload(300);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  // b must read past the waiting RECV to reach its echo and keep that packet for later. The ping
  // then repeats the demand.
  auto echoed = b->Echo(payload, 5s);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(*echoed, payload);
  EXPECT_FALSE(b->Ping(5s));

  auto kept = b->Receive(1s);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->type, protocol::kRecv);
  EXPECT_EQ(kept->from, a->key());
  EXPECT_EQ(kept->data, (Bytes{1, 2, 3}));
}

TEST(ClientData, ReceiveTimeoutLeavesConnectionUsable) {
  RelayHarness relay;
  auto a = MustConnect(Opts(relay.port()));
  auto b = MustConnect(Opts(relay.port()));
  ASSERT_TRUE(a && b);
  // Repeated so that a time-out that upset the connection's state would show in a later round or
  // in the delivery after the loop.
  for (int i = 0; i < 3; ++i) {
    auto none = b->Receive(50ms);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().Is(ErrTimeout())) << none.error().message();
  }
  ASSERT_FALSE(a->Send(b->key(), Bytes{9, 9}));
  auto m = b->Receive(5s);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->data, (Bytes{9, 9}));
}

TEST(ClientData, ReplacedRegistrationEndsWithEOF) {
  RelayHarness relay;
  Key32 priv = NewKey();
  auto first = MustConnect(Opts(relay.port(), priv));
  ASSERT_TRUE(first);
  // The same private key gives the same public key, so this registration displaces the first while
  // that one is still connected.
  auto second = MustConnect(Opts(relay.port(), priv));
  ASSERT_TRUE(second);
  auto m = first->Receive(5s);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(ErrEOF())) << m.error().message();
  EXPECT_FALSE(second->Ping(5s));
}

TEST(ClientData, FinishReturnsAfterTheRelayTookEverything) {
  RelayHarness relay;
  auto a = MustConnect(Opts(relay.port()));
  auto b = MustConnect(Opts(relay.port()));
  ASSERT_TRUE(a && b);
  // Read before the sends and compared right after Finish, without Eventually, so a relay that was
  // still reading would fail the test.
  double ingress = relay::Metrics().packets_ingress.Value();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(a->Send(b->key(), Bytes(100, static_cast<std::uint8_t>(i))));
  ASSERT_FALSE(a->Finish(5s));
  // By the time Finish returns the relay has read every SEND.
  EXPECT_GE(relay::Metrics().packets_ingress.Value(), ingress + 20);
  // Finishing a's side must not discard what the relay has queued for b. Byte 0 holds the index,
  // so this checks order as well as arrival.
  for (int i = 0; i < 20; ++i) {
    auto m = b->Receive(5s);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->data[0], i);
  }
}

}  // namespace
}  // namespace vorn::testing
