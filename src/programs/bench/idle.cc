// Idle mode (--idle N): N registered clients held open without traffic.
#include <signal.h>
#include <time.h>

#include <cstdio>

#include "programs/bench/worker.h"

namespace vorn::programs::bench {

// Returns 0 once the hold has ended, by time or by signal, and 1 if the setup fails. Either way
// one JSON line is printed and flushed before the clients are stopped, so a script can wait for it
// and measure while they are held.
int RunIdle(const Config& cfg) {
  // Signals are taken by this thread only, with sigtimedwait.
  sigset_t set;
  // Blocked before the workers are made, since new threads inherit the mask. A signal that arrives
  // during the setup stays pending and ends the hold at once.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Schedule sched;
  Workers ws;
  for (unsigned i = 0; i < cfg.threads; ++i) ws.list.push_back(std::make_unique<Worker>(cfg, sched));
  auto t0 = Clock::now();
  Error e = SetupAll(ws, cfg, cfg.idle, cfg.idle, "clients");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Counts the clients that exist, so a failed setup reports how far it got.
  std::uint64_t registered = 0;
  for (auto& w : ws.list)
    for (auto& c : w->idle())
      if (c) ++registered;
  if (e) {
    std::fprintf(stderr, "vorn-bench: %s\n", e.message().c_str());
    std::printf("{\"mode\":\"idle\",\"clients\":%llu,\"registered\":%llu,\"ok\":false,\"seconds\":%.3f}\n",
                static_cast<unsigned long long>(cfg.idle), static_cast<unsigned long long>(registered), secs);
    std::fflush(stdout);
    StopAll(ws);
    return 1;
  }
  std::printf("vorn-bench: %llu idle clients registered with %s in %.2fs; holding\n",
              static_cast<unsigned long long>(registered), cfg.relay.c_str(), secs);
  std::printf("{\"mode\":\"idle\",\"clients\":%llu,\"registered\":%llu,\"ok\":true,\"seconds\":%.3f}\n",
              static_cast<unsigned long long>(cfg.idle), static_cast<unsigned long long>(registered), secs);
  std::fflush(stdout);
  if (cfg.hold.count() > 0) {
    // Splits nanoseconds into the two fields: 1.5 s becomes 1 and 500,000,000.
    timespec ts{static_cast<time_t>(cfg.hold.count() / 1'000'000'000), static_cast<long>(cfg.hold.count() % 1'000'000'000)};
    (void)::sigtimedwait(&set, nullptr, &ts);
  } else {
    int sig = 0;
    (void)::sigwait(&set, &sig);
  }
  StopAll(ws);
  return 0;
}

}  // namespace vorn::programs::bench
