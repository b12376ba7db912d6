// Registration storm: N clients connect to a running relay and register all
// at once (with proof of possession when --pop), then hold their
// connections. Reports how many registered, registrations per second over
// the storm, and the time from starting to connect to REGISTER_ACK (p50,
// p99, max). Several of these processes can storm one relay together: the
// JSON line carries the wall-clock start and end of each storm.
//
//   reg_storm --relay=HOST:PORT [--clients=N] [--pop] [--hold=SECONDS]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"

namespace vorn::client {
namespace {

struct Config {
  std::string relay;
  std::size_t clients = 1000;
  bool pop = false;
  int hold = 2;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: reg_storm --relay=HOST:PORT [--clients=N] [--pop] [--hold=SECONDS]\n");
  std::exit(2);
}

Config Parse(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> const char* {
      return a.starts_with(name) ? argv[i] + name.size() : nullptr;
    };
    if (auto v = value("--relay=")) c.relay = v;
    else if (auto v = value("--clients=")) c.clients = std::stoul(v);
    else if (auto v = value("--hold=")) c.hold = std::stoi(v);
    else if (a == "--pop") c.pop = true;
    else Usage();
  }
  if (c.relay.empty() || c.clients == 0) Usage();
  return c;
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int Main(int argc, char** argv) {
  const Config cfg = Parse(argc, argv);
  // Keys are made before the storm, so that the storm costs the generator
  // only what every client pays to register.
  std::vector<Key32> keys;
  keys.reserve(cfg.clients);
  for (std::size_t i = 0; i < cfg.clients; ++i) {
    auto k = protocol::GeneratePrivateKey();
    if (!k) {
      std::fprintf(stderr, "reg_storm: %s\n", k.error().message().c_str());
      return 1;
    }
    keys.push_back(*k);
  }

  asio::io_context io{1};
  std::vector<std::unique_ptr<Client>> held(cfg.clients);
  std::vector<double> ms;  // connect to REGISTER_ACK, per registered client
  ms.reserve(cfg.clients);
  std::size_t failed = 0;
  std::string first_error;
  Clock::time_point last_ack{};
  const Clock::time_point start = Clock::now();
  const std::int64_t start_wall = WallMs();
  for (std::size_t i = 0; i < cfg.clients; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> awaitable<void> {
          Options o;
          o.relay = cfg.relay;
          o.private_key = keys[i];
          o.pop = cfg.pop;
          o.timeout = std::chrono::seconds(60);
          const auto t0 = Clock::now();
          auto c = co_await Client::Connect(std::move(o));
          const auto t1 = Clock::now();
          if (!c) {
            if (failed++ == 0) first_error = c.error().message();
            co_return;
          }
          ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          last_ack = std::max(last_ack, t1);
          held[i] = std::move(*c);
        },
        asio::detached);
  }
  io.run();
  const std::int64_t end_wall = start_wall + std::chrono::duration_cast<std::chrono::milliseconds>(last_ack - start).count();
  const double secs = std::chrono::duration<double>(last_ack - start).count();
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  std::printf("reg_storm: %zu of %zu registered in %.3fs (%.0f/s), %zu failed%s%s; to REGISTER_ACK p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              ms.size(), cfg.clients, secs, secs > 0 ? ms.size() / secs : 0.0, failed, failed ? ": " : "",
              first_error.c_str(), pct(0.5), pct(0.99), ms.empty() ? 0.0 : ms.back());
  std::printf("{\"registered\":%zu,\"failed\":%zu,\"start_ms\":%lld,\"end_ms\":%lld,\"p50_ms\":%.2f,\"p99_ms\":%.2f}\n",
              ms.size(), failed, static_cast<long long>(start_wall), static_cast<long long>(end_wall), pct(0.5),
              pct(0.99));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(cfg.hold));
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vorn::client

int main(int argc, char** argv) { return vorn::client::Main(argc, argv); }
