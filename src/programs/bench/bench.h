// vorn-bench's parts shared by its modes: the settings, the clock every
// message is stamped with, the generator's CPU readings, and the entry point
// of each mode (main.cc reads the options and picks one):
//   traffic.cc  relay mode (paced with --rate or unpaced) and direct mode:
//               pairs of senders and receivers, measured and reported
//   direct.cc   direct mode's loopback connections in place of the relay
//   idle.cc     --idle N: registered clients held without traffic
//   fleet.cc    --relay-map: clients of the fleet client and their outages
//   nats.cc     --nats-direct: the pairs through a NATS cluster, no relay
// worker.h holds the generator threads that relay, direct and idle mode
// share. Everything here runs in the one vorn-bench process; what is read
// from several threads says so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "client/client.h"

// GCC 12 inlines coroutine frames' operator new and delete into their callers
// here and then reports the pair as mismatched; a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::programs::bench {

using namespace vorn::client;

using namespace std::chrono_literals;

// A counter written by one thread and read by others.
struct Relaxed {
  std::atomic<std::uint64_t> v{0};
  void Add(std::uint64_t n) { v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return v.load(std::memory_order_relaxed); }
};

// The time every message is stamped against, and nanoseconds since it.
inline const Clock::time_point g_base = Clock::now();
inline std::int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - g_base).count(); }

struct Config {
  std::string relay;
  std::size_t pairs = 50;
  std::size_t size = 1024;
  std::chrono::nanoseconds duration = 10s;
  std::chrono::nanoseconds warmup = 2s;
  double rate = 0;
  unsigned threads = 1;
  std::chrono::nanoseconds drain = 3s;
  bool direct = false;
  std::uint64_t idle = 0;
  std::chrono::nanoseconds hold{0};
  bool quiet = false;
  // Processes whose CPU time is reported (summed): the relay, or the
  // relays and NATS servers of a region.
  std::vector<long> relay_pids;
  // Relay mode: the receivers register here instead of at `relay` (pairs
  // across two relays of a region); empty: at `relay`.
  std::string receivers_relay;
  // NATS mode: the servers the senders publish to and the receivers
  // subscribe at (both ends of each pair through a NATS cluster, no relay).
  std::string nats_pub, nats_sub;
  Options base;
  std::string relay_map;
  std::chrono::nanoseconds reprobe = 60s;
  bool verbose = false;
};

// The run's schedule, in Now() nanoseconds; fixed before traffic starts.
struct Schedule {
  std::int64_t start = 0;     // senders begin
  std::int64_t measure = 0;   // the measured window begins
  std::int64_t end = 0;       // the window ends and senders stop
};

// A client's options: the shared ones with the relay address and `priv`.
Options ClientOptions(const Config& cfg, const Key32& priv);

// The generator's own CPU time, user + system, in seconds.
double CpuSeconds();
// CPU seconds (user + system) process `pid` has used, from /proc; -1 when
// it cannot be read.
double ProcessCpuSeconds(long pid);
// The same summed over `pids`; -1 when one cannot be read.
double ProcessCpuSeconds(const std::vector<long>& pids);
// Raises the open-file limit to its hard limit.
void RaiseFileLimit();
// Sleeps this thread until Now() reaches `t`.
void SleepUntil(std::int64_t t);
// Nanoseconds as microseconds with one decimal: "12.3".
std::string Us(std::int64_t ns);

// The modes; each returns the exit status.
int RunTraffic(const Config& cfg);
int RunIdle(const Config& cfg);
int RunFleet(const Config& cfg);
int RunNats(const Config& cfg);

}  // namespace vorn::programs::bench
