// Frame encode and decode costs, by payload size.
#include <benchmark/benchmark.h>

#include "protocol/frame.h"

namespace vorn::protocol {
namespace {

class NullSink final : public Sink {
 public:
  Error Write(Bytes data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

class LoopSource final : public Source {
 public:
  explicit LoopSource(std::vector<std::uint8_t> wire) : wire_(std::move(wire)) {}
  std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min(buf.size(), wire_.size() - pos_);
    std::memcpy(buf.data(), wire_.data() + pos_, n);
    pos_ += n;
    if (pos_ == wire_.size()) pos_ = 0;
    return n;
  }

 private:
  std::vector<std::uint8_t> wire_;
  std::size_t pos_ = 0;
};

void BM_EncodeRecv(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  PeerKey from{};
  NullSink sink;
  for (auto _ : state) benchmark::DoNotOptimize(EncodeRecv(sink, from, data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeRecv)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65503);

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

void BM_DecodeFrame(benchmark::State& state) {
  std::vector<std::uint8_t> wire;
  VectorSink sink(wire);
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 1);
  (void)EncodeFrame(sink, kSend, payload);
  LoopSource src(wire);
  for (auto _ : state) {
    auto f = DecodeFrame(src);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeFrame)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65535);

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
