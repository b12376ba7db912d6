// Frame encoding and header parsing costs, by payload size.
#include <benchmark/benchmark.h>

#include "protocol/frame.h"

namespace vorn::protocol {
namespace {

// The relay's queued form: one heap block, header and payload.
void BM_OwnedFrameRecv(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  PeerKey from{};
  for (auto _ : state) {
    OwnedFrame f = OwnedFrame::Make(kRecv, from, data);
    benchmark::DoNotOptimize(f.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OwnedFrameRecv)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65503);

void BM_ParseHeader(benchmark::State& state) {
  std::uint8_t h[kHeaderLen];
  PutHeader(h, kSend, 1056);
  for (auto _ : state) {
    auto r = ParseHeader(std::span<const std::uint8_t, kHeaderLen>(h, kHeaderLen));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseHeader);

}  // namespace
}  // namespace vorn::protocol
