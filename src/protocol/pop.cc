#include "protocol/pop.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vorn::protocol {

namespace {

constexpr char kX25519[] = "X25519";
constexpr char kDigestName[] = "BLAKE2S-256";

// The reason of the most recent OpenSSL failure on this thread, as an Error.
// The thread's OpenSSL error queue is emptied: a stale entry would otherwise
// be taken for the cause of a later, unrelated TLS failure on the same thread.
Error TakeOpenSslError() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : fmt::format("openssl error {:#x}", code);
  ERR_clear_error();
  return Error::New(std::move(text));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Algorithm handles, fetched once per process and shared by all threads
// (OpenSSL's fetched algorithms are reference-counted and immutable). They
// live until the process ends.
struct Algorithms {
  // An HMAC-BLAKE2s-256 context with its digest set and no key; each thread
  // copies it once (ThreadMac), so the digest is never looked up again.
  EVP_MAC_CTX* hmac_template = nullptr;
  Error error;  // why the handles are missing, when they are
};

Algorithms LoadAlgorithms() {
  Algorithms a;
  EVP_MD* md = EVP_MD_fetch(nullptr, kDigestName, nullptr);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* tmpl = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  bool ok = md != nullptr && tmpl != nullptr;
  if (ok) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigestName), 0),
        OSSL_PARAM_construct_end(),
    };
    ok = EVP_MAC_CTX_set_params(tmpl, params) == 1;
  }
  if (!ok) {
    a.error = Error::Wrap("vorn: load BLAKE2s-256 and HMAC", TakeOpenSslError());
    EVP_MAC_CTX_free(tmpl);
  } else {
    a.hmac_template = tmpl;
  }
  // The context holds its own references to the MAC and the digest.
  EVP_MAC_free(mac);
  EVP_MD_free(md);
  return a;
}

const Algorithms& Algs() {
  static const Algorithms algs = LoadAlgorithms();
  return algs;
}

// One thread's HMAC-BLAKE2s-256 context, copied once from the template and
// re-keyed for every MAC, so a MAC costs neither a fetch nor a new context.
// It holds its last key until the next MAC; the keys given to it are the
// nonce and the keys derived for one challenge (PRK, K), never the shared
// secret, which is only ever a message. Null when the algorithms could not
// be loaded (or OpenSSL could not copy the template).
EVP_MAC_CTX* ThreadMac() {
  struct Holder {
    MacCtx ctx;
    bool tried = false;
  };
  thread_local Holder h;
  if (!h.tried) {
    h.tried = true;
    const Algorithms& a = Algs();
    if (!a.error) h.ctx.reset(EVP_MAC_CTX_dup(a.hmac_template));
  }
  return h.ctx.get();
}

// HMAC-BLAKE2s-256(key, message) into `out`.
Error Hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message, Key32& out) {
  EVP_MAC_CTX* ctx = ThreadMac();
  if (ctx == nullptr) {
    const Algorithms& a = Algs();
    return a.error ? a.error : Error::Wrap("vorn: hmac", TakeOpenSslError());
  }
  // A null key would mean "the previous key" to OpenSSL.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
  std::size_t len = 0;
  if (EVP_MAC_init(ctx, k, key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return Error::Wrap("vorn: hmac", TakeOpenSslError());
  }
  return {};
}

// HKDF-BLAKE2s-256 with a 32-byte output, which is one block of the hash:
// the extract step PRK = HMAC(salt, ikm) and the single expand step
// K = HMAC(PRK, info || 0x01) (RFC 5869, 2.2 and 2.3). Written as the two
// MACs because OpenSSL 3.0's HKDF fetches HMAC and the digest again for
// every derivation.
Error Hkdf32(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt, std::string_view info,
             Key32& out) {
  Key32 prk;
  if (Error e = Hmac(salt, ikm, prk)) return e;
  std::array<std::uint8_t, kPoPLabel.size() + 1> block;
  static_assert(kPoPLabel.size() + 1 <= 64, "one short expand input");
  if (info.size() + 1 > block.size()) return Error::New("vorn: hkdf info too long");
  std::copy(info.begin(), info.end(), block.begin());
  block[info.size()] = 0x01;
  Error e = Hmac(prk, std::span<const std::uint8_t>(block.data(), info.size() + 1), out);
  OPENSSL_cleanse(prk.data(), prk.size());
  return e;
}

Error DefaultRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Error::Wrap("vorn: rand", TakeOpenSslError());
    out = out.subspan(n);
  }
  return {};
}

std::mutex g_random_mu;
std::shared_ptr<const RandomSource> g_random;  // null: DefaultRandom

std::expected<Pkey, Error> MakeOwnKey(const Key32& priv) {
  Pkey own(EVP_PKEY_new_raw_private_key_ex(nullptr, kX25519, nullptr, priv.data(), priv.size()));
  if (!own) return std::unexpected(Error::Wrap("vorn: x25519: private key", TakeOpenSslError()));
  return own;
}

// Runs the derivation `ctx` is set up for; fails on an all-zero result.
std::expected<Key32, Error> DeriveShared(EVP_PKEY_CTX* ctx) {
  Key32 shared;
  std::size_t len = shared.size();
  if (EVP_PKEY_derive(ctx, shared.data(), &len) != 1 || len != shared.size()) {
    // OpenSSL itself refuses an all-zero result (a low-order peer key).
    OPENSSL_cleanse(shared.data(), shared.size());
    return std::unexpected(Error::Wrap("vorn: x25519", TakeOpenSslError()));
  }
  static const Key32 kZero{};
  if (CRYPTO_memcmp(shared.data(), kZero.data(), shared.size()) == 0) {
    return std::unexpected(Error::New("vorn: x25519: all-zero shared secret (low-order peer key)"));
  }
  return shared;
}

// X25519 of the key in `own` and `peer_pub`; fails on an all-zero result.
std::expected<Key32, Error> Derive(EVP_PKEY* own, const Key32& peer_pub) {
  Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, kX25519, nullptr, peer_pub.data(), peer_pub.size()));
  if (!peer) return std::unexpected(Error::Wrap("vorn: x25519: peer key", TakeOpenSslError()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::unexpected(Error::Wrap("vorn: x25519", TakeOpenSslError()));
  }
  return DeriveShared(ctx.get());
}

// The relay checks every proof with the same private key, and turning raw
// key bytes into an OpenSSL key costs a full scalar multiplication (OpenSSL
// derives the public key at once). So the key last used for verification is
// kept, ready, for the life of the process; a different key replaces it. The
// key object is shared read-only by concurrent derivations. The cache is
// never destroyed, so no OpenSSL object outlives OpenSSL's own clean-up at
// exit.
class VerifyKeyCache {
 public:
  struct Entry {
    Key32 priv;
    Pkey pkey;
    ~Entry() { OPENSSL_cleanse(priv.data(), priv.size()); }
  };

  std::expected<std::shared_ptr<const Entry>, Error> Get(const Key32& priv) {
    {
      std::lock_guard lock(mu_);
      if (last_ && CRYPTO_memcmp(last_->priv.data(), priv.data(), priv.size()) == 0) return last_;
    }
    auto pkey = MakeOwnKey(priv);
    if (!pkey) return std::unexpected(pkey.error());
    auto entry = std::make_shared<Entry>();
    entry->priv = priv;
    entry->pkey = std::move(*pkey);
    std::shared_ptr<const Entry> replaced;
    {
      std::lock_guard lock(mu_);
      replaced = std::exchange(last_, entry);
    }
    return entry;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const Entry> last_;
};

VerifyKeyCache& VerifyKeys() {
  static VerifyKeyCache* cache = new VerifyKeyCache;
  return *cache;
}

// What one thread keeps to verify proofs with one relay key: a derivation
// context bound to the relay's key object (made once by VerifyKeys) and a
// public-key object whose 32 bytes are replaced by each client's key. So a
// verification builds no key object and fetches no algorithm; it sets the
// peer and runs the scalar multiplication. Used by its own thread only.
class ThreadVerifier {
 public:
  ~ThreadVerifier() { OPENSSL_cleanse(priv_.data(), priv_.size()); }

  // X25519(relay_priv, client_pub); fails on an all-zero result.
  std::expected<Key32, Error> Shared(const Key32& relay_priv, const Key32& client_pub) {
    if (!ctx_ || CRYPTO_memcmp(priv_.data(), relay_priv.data(), priv_.size()) != 0) {
      if (Error e = Bind(relay_priv)) return std::unexpected(e);
    }
    // The peer object is this thread's; it is handed to the context again
    // after its bytes change, so the derivation never sees an earlier key.
    if (EVP_PKEY_set1_encoded_public_key(peer_.get(), client_pub.data(), client_pub.size()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx_.get(), peer_.get(), /*validate_peer=*/0) != 1) {
      return std::unexpected(Error::Wrap("vorn: x25519: peer key", TakeOpenSslError()));
    }
    return DeriveShared(ctx_.get());
  }

 private:
  Error Bind(const Key32& relay_priv) {
    ctx_.reset();
    own_.reset();
    auto own = VerifyKeys().Get(relay_priv);
    if (!own) return own.error();
    if (!peer_) {
      static const Key32 kBasePoint{9};
      peer_.reset(EVP_PKEY_new_raw_public_key_ex(nullptr, kX25519, nullptr, kBasePoint.data(), kBasePoint.size()));
      if (!peer_) return Error::Wrap("vorn: x25519: peer key", TakeOpenSslError());
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, (*own)->pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return Error::Wrap("vorn: x25519", TakeOpenSslError());
    ctx_ = std::move(ctx);
    own_ = std::move(*own);
    priv_ = relay_priv;
    return {};
  }

  Key32 priv_{};  // the key ctx_ derives with
  std::shared_ptr<const VerifyKeyCache::Entry> own_;
  PkeyCtx ctx_;
  Pkey peer_;
};

ThreadVerifier& Verifier() {
  thread_local ThreadVerifier v;
  return v;
}

}  // namespace

std::expected<Key32, Error> X25519(const Key32& priv, const Key32& peer_pub) {
  auto own = MakeOwnKey(priv);
  if (!own) return std::unexpected(own.error());
  return Derive(own->get(), peer_pub);
}

std::expected<Key32, Error> X25519PublicKey(const Key32& priv) {
  auto own = MakeOwnKey(priv);
  if (!own) return std::unexpected(own.error());
  Key32 pub;
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(own->get(), pub.data(), &len) != 1 || len != pub.size()) {
    return std::unexpected(Error::Wrap("vorn: x25519: public key", TakeOpenSslError()));
  }
  return pub;
}

std::expected<Key32, Error> PopTag(std::span<const std::uint8_t> shared, std::span<const std::uint8_t, 32> nonce) {
  Key32 k;
  if (Error e = Hkdf32(shared, nonce, kPoPLabel, k)) return std::unexpected(Error::Wrap("vorn: hkdf", e));
  Key32 tag;
  Error e = Hmac(k, nonce, tag);
  OPENSSL_cleanse(k.data(), k.size());
  if (e) return std::unexpected(e);
  return tag;
}

bool VerifyPoP(const Key32& relay_priv, const PeerKey& client_pub, std::span<const std::uint8_t, 64> challenge,
               std::span<const std::uint8_t, 32> proof) {
  auto shared = Verifier().Shared(relay_priv, client_pub);
  if (!shared) return false;
  auto expected = PopTag(*shared, challenge.subspan<32, 32>());
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!expected) return false;
  // In constant time: the comparison tells nothing about where they differ.
  const bool ok = CRYPTO_memcmp(expected->data(), proof.data(), expected->size()) == 0;
  OPENSSL_cleanse(expected->data(), expected->size());
  return ok;
}

std::expected<Key32, Error> ComputeProof(const Key32& client_priv, std::span<const std::uint8_t, 64> challenge) {
  Key32 relay_pub;
  std::copy_n(challenge.begin(), relay_pub.size(), relay_pub.begin());
  auto shared = X25519(client_priv, relay_pub);
  if (!shared) return std::unexpected(shared.error());
  auto tag = PopTag(*shared, challenge.subspan<32, 32>());
  OPENSSL_cleanse(shared->data(), shared->size());
  return tag;
}

std::expected<Key32, Error> GeneratePrivateKey() {
  Key32 priv;
  if (Error e = FillRandom(priv)) {
    OPENSSL_cleanse(priv.data(), priv.size());
    return std::unexpected(e);
  }
  return priv;
}

Error FillRandom(std::span<std::uint8_t> out) {
  std::shared_ptr<const RandomSource> src;
  {
    std::lock_guard lock(g_random_mu);
    src = g_random;
  }
  if (src) return (*src)(out);
  return DefaultRandom(out);
}

void SetRandomSource(RandomSource src) {
  auto next = src ? std::make_shared<const RandomSource>(std::move(src)) : nullptr;
  std::lock_guard lock(g_random_mu);
  g_random.swap(next);
  // The previous source is released here, or by the last FillRandom still
  // using it.
}

}  // namespace vorn::protocol
