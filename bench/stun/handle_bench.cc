// Handle on one core: the decisions per second for the main kinds of
// datagram. Replies go to a loopback socket that is never read (the kernel
// drops them once its buffer is full; the send still succeeds).
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "asio/net.h"
#include "stun/responder.h"

namespace vorn::stun {
namespace {

std::vector<std::uint8_t> Request(std::uint16_t type = 0x0001) {
  std::vector<std::uint8_t> b{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0,
                              0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
  return b;
}

struct Sockets {
  asio::io_context io;
  udp::socket server = *ListenUDP(io, "127.0.0.1:0");
  udp::socket sink = *ListenUDP(io, "127.0.0.1:0");
  udp::endpoint sink_ep = sink.local_endpoint();
};

void Run(benchmark::State& state, Responder& r, const std::vector<std::uint8_t>& datagram) {
  Sockets s;
  Reply reply;
  for (auto _ : state) r.Handle(s.server, s.sink_ep, datagram, reply);
  state.SetItemsProcessed(state.iterations());
}

// Admitted and answered: decode, admission, reply, one sendto.
void BM_HandleAnswered(benchmark::State& state) {
  auto r = Responder::NewWithLimitAndCap(1e12, 2'000'000'000, 100000);
  Run(state, *r, Request());
}
BENCHMARK(BM_HandleAnswered);

// One source over its limit: decode and admission, no send.
void BM_HandleRateLimited(benchmark::State& state) {
  auto r = Responder::New();
  Run(state, *r, Request());
}
BENCHMARK(BM_HandleRateLimited);

// Rejected by the fixed checks.
void BM_HandleBadCookie(benchmark::State& state) {
  auto r = Responder::New();
  auto d = Request();
  d[4] = 0;
  Run(state, *r, d);
}
BENCHMARK(BM_HandleBadCookie);

// Well formed but not a binding request: decode only.
void BM_HandleNotBinding(benchmark::State& state) {
  auto r = Responder::New();
  Run(state, *r, Request(0x0011));
}
BENCHMARK(BM_HandleNotBinding);

// Many sources, each new to the table until it holds them all.
void BM_AllowManySources(benchmark::State& state) {
  auto r = Responder::NewWithLimitAndCap(1e12, 2'000'000'000, 100000);
  std::vector<AddressKey> keys;
  for (int i = 0; i < 65536; ++i) {
    const std::array<std::uint8_t, 4> ip{10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)};
    keys.push_back(*MakeAddressKey(ip, kSourcePrefixBits));
  }
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r->Allow(keys[i++ & 0xFFFF]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllowManySources);

}  // namespace
}  // namespace vorn::stun
