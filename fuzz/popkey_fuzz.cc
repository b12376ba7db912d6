// The relay's key inputs: the Base64 decoder behind --pop-key (and the
// client's key files), the 32-byte key decoder on top of it, and the
// proof-of-possession check a registering client's proof goes through.
//
// Input: a mode byte, then either a Base64 text (even mode) or key material
// (odd mode: relay private key, client private key, nonce, 32 other bytes,
// and the index of a bit to flip).
//
// Checked, for a text: a decoded text re-encodes to itself apart from the
// unused low bits of its last character, and decodes again to the same
// bytes; a rejected text names the index of one of its own characters that
// is not a line break; the key decoder accepts exactly the texts of 32
// bytes, with its two error forms. For key material: the proof a client
// computes verifies whatever the first half of the challenge holds, and a
// proof or nonce with one bit flipped does not.
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "protocol/pop.h"
#include "protocol/popkey.h"

namespace {

using namespace vorn;
using namespace vorn::protocol;

void CheckText(std::string_view text) {
  std::string stripped;
  for (char c : text)
    if (c != '\r' && c != '\n') stripped += c;

  auto bytes = DecodeBase64(text);
  if (bytes) {
    std::string enc = EncodeBase64(*bytes);
    FUZZ_CHECK(enc.size() == stripped.size());
    std::size_t last = enc.find_last_not_of('=');
    for (std::size_t i = 0; i < enc.size(); ++i) {
      if (i != last) FUZZ_CHECK(enc[i] == stripped[i]);
    }
    auto again = DecodeBase64(enc);
    FUZZ_CHECK(again.has_value() && *again == *bytes);
  } else {
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    const std::string& msg = bytes.error().message();
    FUZZ_CHECK(msg.starts_with(kPrefix));
    std::size_t index = 0;
    auto [p, ec] = std::from_chars(msg.data() + kPrefix.size(), msg.data() + msg.size(), index);
    FUZZ_CHECK(ec == std::errc() && p == msg.data() + msg.size());
    FUZZ_CHECK(index < text.size());
    FUZZ_CHECK(text[index] != '\r' && text[index] != '\n');
  }

  auto key = ParsePoPKey(text);
  if (bytes && bytes->size() == 32) {
    FUZZ_CHECK(key.has_value());
    FUZZ_CHECK(std::equal(key->begin(), key->end(), bytes->begin()));
  } else {
    FUZZ_CHECK(!key.has_value());
    FUZZ_CHECK(key.error().message() == (bytes ? fmt::format("pop key must be 32 bytes, got {}", bytes->size())
                                               : "decode pop key: " + bytes.error().message()));
  }
}

void CheckProof(const std::uint8_t* d) {
  Key32 relay_priv, client_priv;
  std::memcpy(relay_priv.data(), d, 32);
  std::memcpy(client_priv.data(), d + 32, 32);
  const std::uint8_t* nonce = d + 64;
  const std::uint8_t* other = d + 96;
  const unsigned flip = d[128];

  auto relay_pub = X25519PublicKey(relay_priv);
  auto client_pub = X25519PublicKey(client_priv);
  FUZZ_CHECK(relay_pub.has_value() && client_pub.has_value());

  std::array<std::uint8_t, 64> challenge;
  std::memcpy(challenge.data(), relay_pub->data(), 32);
  std::memcpy(challenge.data() + 32, nonce, 32);
  auto proof = ComputeProof(client_priv, challenge);
  FUZZ_CHECK(proof.has_value());
  FUZZ_CHECK(VerifyPoP(relay_priv, *client_pub, challenge, *proof));

  // The relay consults only the nonce half of the challenge it sent.
  std::array<std::uint8_t, 64> other_half = challenge;
  std::memcpy(other_half.data(), other, 32);
  FUZZ_CHECK(VerifyPoP(relay_priv, *client_pub, other_half, *proof));

  Key32 forged = *proof;
  forged[flip / 8 % 32] ^= static_cast<std::uint8_t>(1u << (flip % 8));
  FUZZ_CHECK(!VerifyPoP(relay_priv, *client_pub, challenge, forged));

  std::array<std::uint8_t, 64> stale = challenge;
  stale[32 + flip / 8 % 32] ^= static_cast<std::uint8_t>(1u << (flip % 8));
  FUZZ_CHECK(!VerifyPoP(relay_priv, *client_pub, stale, *proof));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    CheckText(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else if (size >= 1 + 129) {
    CheckProof(data + 1);
  }
  return 0;
}
