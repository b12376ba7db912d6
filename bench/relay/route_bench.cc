// Routing a SEND: registry lookup under the read lock, RECV encoding and
// the offer to the destination's data queue. The destination's writer is
// not running, so the benchmark drains the queue itself by re-registering
// the destination when it fills.
#include <benchmark/benchmark.h>

#include <cstring>

#include "asio/io_pool.h"
#include "relay/relay_metrics.h"
#include "relay/server.h"

namespace vorn::relay {
namespace {

// A connection that is never read or written: routing only queues.
class IdleConn final : public Conn {
 public:
  explicit IdleConn(asio::io_context& ctx) : ex_(ctx.get_executor()) {}
  awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t>) override {
    co_return std::unexpected(ErrClosed());
  }
  std::expected<std::size_t, Error> TryRead(std::span<std::uint8_t>) override { return 0; }
  awaitable<Error> WaitReadable() override { co_return Error(); }
  awaitable<Error> Write(const std::vector<asio::const_buffer>&) override { co_return Error(); }
  void Close() override {}
  void Shutdown() override {}
  asio::any_io_executor executor() override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

void BM_RouteSend(benchmark::State& state) {
  (void)Metrics();
  asio::io_context ctx;
  auto server = Server::NewServer();
  bool known = state.range(1) != 0;
  PeerKey to{}, from{};
  to[0] = 2;
  from[0] = 1;
  std::vector<std::uint8_t> payload(to.begin(), to.end());
  payload.resize(32 + static_cast<std::size_t>(state.range(0)), 0x33);
  // Other registered clients, so the lookup is not in a one-entry map.
  std::vector<std::shared_ptr<Client>> others;
  for (int i = 0; i < 10000; ++i) {
    PeerKey k{};
    std::memcpy(k.data() + 8, &i, sizeof i);
    others.push_back(std::make_shared<Client>(std::make_shared<IdleConn>(ctx)));
    server->router().Insert(k, others.back());
  }
  auto fresh = [&] {
    auto c = std::make_shared<Client>(std::make_shared<IdleConn>(ctx));
    server->router().Insert(to, c);
    return c;
  };
  std::shared_ptr<Client> dst = known ? fresh() : nullptr;
  int queued = 0;
  for (auto _ : state) {
    server->RouteSend(payload, from);
    if (known && ++queued == static_cast<int>(Client::kDataQueue)) {
      // The writer is not running: start over with an empty queue.
      state.PauseTiming();
      server->router().Remove(to, dst);
      dst = fresh();
      queued = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RouteSend)->ArgNames({"data", "known"})->Args({64, 1})->Args({1024, 1})->Args({16384, 1})->Args({1024, 0});

}  // namespace
}  // namespace vorn::relay
