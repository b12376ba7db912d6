// The proof-of-possession tag and its verification, checked against vectors
// from an independent implementation (tests/data/gen_pop_vectors.py).
#include "protocol/pop.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"

namespace vorn::protocol {
namespace {

using Record = std::map<std::string, std::string>;

std::vector<std::uint8_t> Unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  if (s == "-") return out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

Key32 Key(const std::string& hex) {
  auto b = Unhex(hex);
  Key32 k{};
  EXPECT_EQ(b.size(), k.size()) << hex;
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

std::array<std::uint8_t, 64> Challenge(const std::string& hex) {
  auto b = Unhex(hex);
  std::array<std::uint8_t, 64> c{};
  EXPECT_EQ(b.size(), c.size()) << hex;
  std::copy_n(b.begin(), std::min(b.size(), c.size()), c.begin());
  return c;
}

// Records of one kind from pop_vectors.txt, each field by name ("kind" too).
std::vector<Record> LoadVectors(const std::string& kind) {
  std::ifstream in(std::string(VORN_TEST_DATA_DIR) + "/pop_vectors.txt");
  EXPECT_TRUE(in.good()) << "cannot open pop_vectors.txt";
  std::vector<Record> all;
  Record cur;
  std::string line;
  auto flush = [&] {
    if (!cur.empty()) all.push_back(std::move(cur));
    cur.clear();
  };
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    if (line.empty()) {
      flush();
      continue;
    }
    auto eq = line.find(" = ");
    if (eq == std::string::npos) {
      cur["kind"] = line;
    } else {
      cur[line.substr(0, eq)] = line.substr(eq + 3);
    }
  }
  flush();
  std::vector<Record> out;
  for (auto& r : all)
    if (r["kind"] == kind) out.push_back(r);
  EXPECT_FALSE(out.empty()) << "no " << kind << " vectors";
  return out;
}

Record Vector(const std::string& kind, const std::string& name) {
  for (auto& r : LoadVectors(kind))
    if (r["name"] == name) return r;
  ADD_FAILURE() << "no vector " << name;
  return {};
}

std::string Hex(std::span<const std::uint8_t> b) { return HexBytes(b); }

TEST(X25519, PublicKeysMatchIndependentImplementation) {
  // Includes keys whose bits clamping changes: they are used unchanged and
  // clamped by X25519 itself, so a key and its clamped twin share a public key.
  Key32 base{9};
  for (auto& v : LoadVectors("pubkey")) {
    SCOPED_TRACE(v["name"]);
    Key32 priv = Key(v["priv"]);
    auto pub = X25519PublicKey(priv);
    ASSERT_TRUE(pub.has_value()) << pub.error().message();
    EXPECT_EQ(Hex(*pub), v["pub"]);
    auto via_base = X25519(priv, base);
    ASSERT_TRUE(via_base.has_value()) << via_base.error().message();
    EXPECT_EQ(Hex(*via_base), v["pub"]);
  }
}

TEST(X25519, SharedSecretAgreesBothWays) {
  Key32 a = Key(Vector("verify", "valid_0")["client_priv"]);
  Key32 b = Key(Vector("verify", "valid_0")["relay_priv"]);
  auto ab = X25519(a, *X25519PublicKey(b));
  auto ba = X25519(b, *X25519PublicKey(a));
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, LowOrderPeerKeysFailAndLeaveNoOpenSslError) {
  // A failure must not leave entries in the thread's OpenSSL error queue,
  // where a later TLS read on the same thread would find them.
  Key32 priv = Key(Vector("verify", "valid_0")["relay_priv"]);
  for (const char* hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    SCOPED_TRACE(hex);
    ERR_clear_error();
    auto shared = X25519(priv, Key(hex));
    ASSERT_FALSE(shared.has_value());
    EXPECT_TRUE(shared.error().message().starts_with("vorn: x25519")) << shared.error().message();
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(PopTag, MatchesIndependentImplementation) {
  for (auto& v : LoadVectors("tag")) {
    SCOPED_TRACE(v["name"]);
    auto shared = Unhex(v["shared"]);
    Key32 nonce = Key(v["nonce"]);
    auto tag = PopTag(shared, nonce);
    ASSERT_TRUE(tag.has_value()) << tag.error().message();
    EXPECT_EQ(Hex(*tag), v["tag"]);
  }
}

TEST(VerifyPoP, Vectors) {
  // Valid proofs, and proofs made with a wrong label (also the right one with
  // a trailing zero byte), keyed BLAKE2s instead of HMAC, an earlier nonce, a
  // flipped last byte, another client's key, and low-order client keys.
  int valid = 0;
  for (auto& v : LoadVectors("verify")) {
    SCOPED_TRACE(v["name"]);
    Key32 relay_priv = Key(v["relay_priv"]);
    PeerKey client_pub = Key(v["client_pub"]);
    auto challenge = Challenge(v["challenge"]);
    Key32 proof = Key(v["proof"]);
    bool want = v["valid"] == "1";
    EXPECT_EQ(VerifyPoP(relay_priv, client_pub, challenge, proof), want);
    if (want) {
      ++valid;
      Key32 client_priv = Key(v["client_priv"]);
      EXPECT_EQ(*X25519PublicKey(client_priv), client_pub);
      auto computed = ComputeProof(client_priv, challenge);
      if (v["name"] == "relay_pub_half_ignored") {
        // The client takes the relay key from the challenge, so a garbled
        // first half gives it a different answer; only the relay ignores it.
        ASSERT_TRUE(computed.has_value());
        EXPECT_NE(*computed, proof);
      } else {
        ASSERT_TRUE(computed.has_value()) << computed.error().message();
        EXPECT_EQ(*computed, proof);
      }
    }
  }
  EXPECT_GE(valid, 4);
}

TEST(VerifyPoP, OnlyTheNonceHalfOfTheChallengeAndEveryProofByteMatter) {
  auto v = Vector("verify", "valid_0");
  Key32 relay_priv = Key(v["relay_priv"]);
  PeerKey client_pub = Key(v["client_pub"]);
  const auto challenge = Challenge(v["challenge"]);
  const Key32 proof = Key(v["proof"]);
  ASSERT_TRUE(VerifyPoP(relay_priv, client_pub, challenge, proof));

  auto garbled = challenge;
  for (std::size_t i = 0; i < 32; ++i) garbled[i] ^= static_cast<std::uint8_t>(0xA5 + i);
  EXPECT_TRUE(VerifyPoP(relay_priv, client_pub, garbled, proof));

  for (std::size_t i = 32; i < 64; ++i) {
    auto c = challenge;
    c[i] ^= 0x80;
    EXPECT_FALSE(VerifyPoP(relay_priv, client_pub, c, proof)) << "challenge byte " << i;
  }
  for (std::size_t i = 0; i < 32; ++i) {
    Key32 p = proof;
    p[i] ^= 0x01;
    EXPECT_FALSE(VerifyPoP(relay_priv, client_pub, challenge, p)) << "proof byte " << i;
  }
}

TEST(VerifyPoP, FreshKeysRoundTrip) {
  auto relay_priv = GeneratePrivateKey();
  auto client_priv = GeneratePrivateKey();
  ASSERT_TRUE(relay_priv.has_value() && client_priv.has_value());
  EXPECT_NE(*relay_priv, *client_priv);
  std::array<std::uint8_t, 64> challenge{};
  auto relay_pub = X25519PublicKey(*relay_priv);
  ASSERT_TRUE(relay_pub.has_value());
  std::copy(relay_pub->begin(), relay_pub->end(), challenge.begin());
  ASSERT_FALSE(FillRandom(std::span(challenge).subspan(32)));
  auto proof = ComputeProof(*client_priv, challenge);
  ASSERT_TRUE(proof.has_value()) << proof.error().message();
  EXPECT_TRUE(VerifyPoP(*relay_priv, *X25519PublicKey(*client_priv), challenge, *proof));
  EXPECT_FALSE(VerifyPoP(*relay_priv, *X25519PublicKey(*relay_priv), challenge, *proof));
}

// One thread verifies for many clients and two relay keys in turn: every
// answer must come from the keys of that call, never from the previous
// call's client or relay key (a verifier keeps state per thread).
TEST(VerifyPoP, InterleavedClientsAndRelayKeysOnOneThread) {
  struct Party {
    Key32 priv, pub;
  };
  auto party = [] {
    auto k = GeneratePrivateKey();
    EXPECT_TRUE(k.has_value());
    return Party{*k, *X25519PublicKey(*k)};
  };
  const Party relays[2] = {party(), party()};
  std::vector<Party> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(party());
  std::array<std::uint8_t, 64> challenge{};
  ASSERT_FALSE(FillRandom(std::span(challenge).subspan(32)));

  // proofs[r][c]: client c's answer to relay r's challenge.
  Key32 proofs[2][4];
  for (int r = 0; r < 2; ++r) {
    std::copy(relays[r].pub.begin(), relays[r].pub.end(), challenge.begin());
    for (int c = 0; c < 4; ++c) proofs[r][c] = *ComputeProof(clients[c].priv, challenge);
  }
  // Every (relay, client, proof) combination, in an order where each call
  // differs from the one before in relay key, client key or both.
  for (int round = 0; round < 2; ++round) {
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 2; ++r) {
        for (int pr = 0; pr < 2; ++pr) {
          for (int pc = 0; pc < 4; ++pc) {
            const bool want = pr == r && pc == c;
            EXPECT_EQ(VerifyPoP(relays[r].priv, clients[c].pub, challenge, proofs[pr][pc]), want)
                << "relay " << r << " client " << c << " proof of " << pr << "/" << pc;
          }
        }
      }
    }
  }
}

TEST(ComputeProof, LowOrderRelayKeyFails) {
  std::array<std::uint8_t, 64> challenge{};  // relay key of zeros
  auto proof = ComputeProof(Key(Vector("verify", "valid_0")["client_priv"]), challenge);
  EXPECT_FALSE(proof.has_value());
}

// Restores the default random source when a test ends.
class RandomSourceTest : public ::testing::Test {
 protected:
  void TearDown() override { SetRandomSource(nullptr); }
};

TEST_F(RandomSourceTest, ReplaceableAndRestorable) {
  Error broken = Error::New("entropy pool on fire");
  SetRandomSource([broken](std::span<std::uint8_t>) { return broken; });
  std::array<std::uint8_t, 32> buf{};
  EXPECT_TRUE(FillRandom(buf).Is(broken));
  auto key = GeneratePrivateKey();
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().Is(broken));

  SetRandomSource([](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0x42);
    return Error();
  });
  ASSERT_FALSE(FillRandom(buf));
  std::array<std::uint8_t, 32> fixed;
  fixed.fill(0x42);
  EXPECT_EQ(buf, fixed);

  SetRandomSource(nullptr);
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_FALSE(FillRandom(a));
  ASSERT_FALSE(FillRandom(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, buf);
  std::vector<std::uint8_t> empty;
  EXPECT_FALSE(FillRandom(empty));
}

TEST_F(RandomSourceTest, ConcurrentVerificationsAndDrawsWhileTheSourceIsReplaced) {
  // Threads verify with two different relay keys at once (so the kept relay
  // key keeps changing hands) and draw random bytes while the source is
  // swapped back and forth.
  struct Case {
    Key32 relay_priv;
    PeerKey client_pub;
    std::array<std::uint8_t, 64> challenge;
    Key32 proof;
  };
  std::vector<Case> cases;
  for (const char* name : {"valid_1", "valid_2"}) {
    auto v = Vector("verify", name);
    cases.push_back({Key(v["relay_priv"]), Key(v["client_pub"]), Challenge(v["challenge"]), Key(v["proof"])});
  }

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      const Case& c = cases[t % 2];
      const Case& other = cases[(t + 1) % 2];
      for (int i = 0; i < 150; ++i) {
        if (!VerifyPoP(c.relay_priv, c.client_pub, c.challenge, c.proof)) ++bad;
        if (VerifyPoP(other.relay_priv, c.client_pub, c.challenge, c.proof)) ++bad;
        std::array<std::uint8_t, 16> buf{};
        if (FillRandom(buf)) ++bad;
      }
    });
  }
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2 == 0) {
        SetRandomSource([](std::span<std::uint8_t> out) {
          std::fill(out.begin(), out.end(), 0x5A);
          return Error();
        });
      } else {
        SetRandomSource(nullptr);
      }
    }
  });
  for (auto& w : workers) w.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vorn::protocol
