// Cost of the relay's proof check and of the tag alone.
//
//   pop_bench --benchmark_filter=. --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>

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
