// Proof of possession: the tag a client computes from the relay's challenge
// to show that it holds the private key of the PeerKey it registers, and the
// relay's check of that tag.
//
// The relay owns an X25519 key pair. Its challenge is its public key
// followed by a fresh 32-byte nonce. Both sides compute
//
//   shared = X25519(own private key, other side's public key)
//   K      = HKDF-BLAKE2s-256(ikm = shared, salt = nonce, info = kPoPLabel, L = 32)
//   tag    = HMAC-BLAKE2s-256(key = K, message = nonce)
//
// BLAKE2s-256 is used in its plain, unkeyed form, as the hash of HKDF and of
// HMAC; its built-in keyed mode is not used.
//
// Everything here is stateless apart from the algorithm handles (fetched from
// OpenSSL once, on first use), the relay key object made once for
// verification, what each thread keeps to verify and MAC without fetching or
// building anything per call (its own contexts, freed when the thread ends)
// and the replaceable random source, and may run on any number of threads at
// once. Private keys, shared secrets and derived keys are wiped from this
// module's buffers after use and never logged.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "common/error.h"
#include "protocol/frame.h"

namespace vorn::protocol {

// The HKDF info of the tag: names the proof and its version. Relay and
// clients must use the same 17 bytes (no terminator); changing it makes every
// older client fail the proof.
inline constexpr std::string_view kPoPLabel = "vorn-pop-proof-v1";
static_assert(kPoPLabel.size() == 17);

using Key32 = std::array<std::uint8_t, 32>;

// X25519 (RFC 7748) of the private key `priv` and the peer's public key.
// The private key bytes are taken unchanged; the function clamps the scalar
// itself. Fails when the result is all zero, i.e. when `peer_pub` is a
// low-order point.
std::expected<Key32, Error> X25519(const Key32& priv, const Key32& peer_pub);

// The X25519 public key of `priv` (the product with the base point u = 9).
std::expected<Key32, Error> X25519PublicKey(const Key32& priv);

// The 32-byte tag for `shared` and `nonce` (see the top of this file).
// A failure to derive K is "vorn: hkdf: <cause>".
std::expected<Key32, Error> PopTag(std::span<const std::uint8_t> shared, std::span<const std::uint8_t, 32> nonce);

// The relay's check: true when `proof` is the tag for the shared secret of
// `relay_priv` and `client_pub` and the nonce in bytes 32 to 63 of
// `challenge`. Bytes 0 to 31 of the challenge (the relay's public key) are
// not consulted. False for a low-order client key. The comparison takes the
// same time wherever the first difference lies. Reports no reason.
bool VerifyPoP(const Key32& relay_priv, const PeerKey& client_pub, std::span<const std::uint8_t, 64> challenge,
               std::span<const std::uint8_t, 32> proof);

// The client's answer to `challenge` (relay public key, then nonce).
std::expected<Key32, Error> ComputeProof(const Key32& client_priv, std::span<const std::uint8_t, 64> challenge);

// A fresh X25519 private key from the random source.
std::expected<Key32, Error> GeneratePrivateKey();

// The process-wide secure random source. FillRandom fills `out` entirely or
// returns the source's failure. By default it draws from OpenSSL's
// RAND_bytes. FillRandom may be called from any number of threads at once.
using RandomSource = std::function<Error(std::span<std::uint8_t>)>;
Error FillRandom(std::span<std::uint8_t> out);
// Replaces the random source; nullptr restores the default. For tests. A
// call of FillRandom that is running keeps the source it started with.
void SetRandomSource(RandomSource src);

}  // namespace vorn::protocol
