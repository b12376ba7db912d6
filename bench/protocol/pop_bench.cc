// Cost of the relay's proof check and of the tag alone, against the
// machine's raw X25519 rate.
//
//   pop_bench --benchmark_filter=. --benchmark_min_time=2
//
// BM_X25519DeriveOnly is the loop `openssl speed ecdhx25519` times (one
// derivation context with both keys set, EVP_PKEY_derive over and over), so
// the cost of a verification beyond the scalar multiplication can be read
// in one process:
//
//   pop_bench --benchmark_filter='BM_VerifyPoP$|DeriveOnly' --benchmark_repetitions=5
//             --benchmark_enable_random_interleaving=true   (one line)
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>

#include <openssl/evp.h>

#include "protocol/pop.h"

namespace vorn::protocol {
namespace {

struct Fixture {
  Key32 relay_priv{};
  PeerKey client_pub{};
  std::array<std::uint8_t, 64> challenge{};
  Key32 proof{};
  Key32 shared{};

  Fixture() {
    auto relay = GeneratePrivateKey();
    auto client = GeneratePrivateKey();
    if (!relay || !client) std::abort();
    relay_priv = *relay;
    client_pub = *X25519PublicKey(*client);
    auto relay_pub = *X25519PublicKey(relay_priv);
    std::copy(relay_pub.begin(), relay_pub.end(), challenge.begin());
    if (FillRandom(std::span(challenge).subspan(32))) std::abort();
    proof = *ComputeProof(*client, challenge);
    shared = *X25519(relay_priv, client_pub);
    if (!VerifyPoP(relay_priv, client_pub, challenge, proof)) std::abort();
  }
};

void BM_VerifyPoP(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    bool ok = VerifyPoP(f.relay_priv, f.client_pub, f.challenge, f.proof);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyPoP);
BENCHMARK(BM_VerifyPoP)->Threads(2)->UseRealTime();

void BM_PopTag(benchmark::State& state) {
  Fixture f;
  std::span<const std::uint8_t, 32> nonce = std::span(f.challenge).subspan<32, 32>();
  for (auto _ : state) {
    auto tag = PopTag(f.shared, nonce);
    benchmark::DoNotOptimize(tag);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PopTag);

void BM_X25519DeriveOnly(benchmark::State& state) {
  Fixture f;
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, f.relay_priv.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, f.client_pub.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  if (!own || !peer || !ctx || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1) std::abort();
  Key32 out;
  for (auto _ : state) {
    std::size_t len = out.size();
    benchmark::DoNotOptimize(EVP_PKEY_derive(ctx, out.data(), &len));
  }
  state.SetItemsProcessed(state.iterations());
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
}
BENCHMARK(BM_X25519DeriveOnly);

void BM_X25519(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto shared = X25519(f.relay_priv, f.client_pub);
    benchmark::DoNotOptimize(shared);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519);

}  // namespace
}  // namespace vorn::protocol
