// The allow list at the size of a large closed network: a file of
// 1,000,000 keys (half Base64, half hex, each with a comment) read and
// parsed as a SIGHUP reload does, the memory the list holds per key, and
// the lookup a registration makes.
//
//   build/release/bench/relay/allow_list_bench
//
// Counters: bytes_per_key is the list's heap bytes over its keys; the
// reload's wall time is the benchmark's own time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "protocol/popkey.h"
#include "relay/admission/allow_list.h"

namespace vorn::relay {
namespace {

constexpr std::size_t kKeys = 1'000'000;

std::vector<protocol::PeerKey> RandomKeys(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<protocol::PeerKey> keys(n);
  for (auto& k : keys)
    for (std::size_t i = 0; i < k.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(k.data() + i, &v, 8);
    }
  return keys;
}

// The file, written once per process.
const std::string& KeysFile() {
  static const std::string path = [] {
    std::string p = "/tmp/vorn-allow-bench-" + std::to_string(::getpid());
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fputs("# benchmark list\n", f);
    std::size_t i = 0;
    for (const auto& k : RandomKeys(kKeys)) {
      if (i++ % 2 == 0) {
        std::fprintf(f, "%s peer-%zu\n", protocol::EncodeBase64(k).c_str(), i);
      } else {
        for (auto b : k) std::fprintf(f, "%02x", b);
        std::fprintf(f, "\tpeer-%zu\n", i);
      }
    }
    std::fclose(f);
    std::atexit([] { ::unlink(KeysFile().c_str()); });
    return p;
  }();
  return path;
}

void BM_ReloadMillionKeys(benchmark::State& state) {
  const std::string& path = KeysFile();
  std::size_t bytes = 0, size = 0;
  for (auto _ : state) {
    auto list = LoadAllowList(path);
    if (!list) {
      state.SkipWithError(list.error().message().c_str());
      return;
    }
    size = list->size();
    bytes = list->MemoryBytes();
    benchmark::DoNotOptimize(list);
  }
  state.counters["keys"] = static_cast<double>(size);
  state.counters["bytes_per_key"] = static_cast<double>(bytes) / static_cast<double>(size);
}
BENCHMARK(BM_ReloadMillionKeys)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Contains(benchmark::State& state) {
  auto keys = RandomKeys(kKeys);
  AllowList list(keys);
  auto probes = RandomKeys(1024);
  for (std::size_t i = 0; i < probes.size(); i += 2) probes[i] = keys[i * 7];  // half listed
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(list.Contains(probes[i++ & 1023]));
}
BENCHMARK(BM_Contains);

}  // namespace
}  // namespace vorn::relay
