// Relay mode (paced or unpaced) and direct mode: the pairs' traffic, the
// progress line a second, the drain and the report.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/format.h"
#include "programs/bench/worker.h"

namespace vorn::programs::bench {

// Runs the pairs over one or more Worker threads and reports what arrived. The calling thread
// deals the pairs out, connects them with SetupAll, writes the schedule the workers hold by
// reference, and posts StartTraffic to each. While they send and receive, it wakes at most a
// second apart to print progress from the atomic counters, and it takes CPU readings at both ends
// of the measured window. After the drain StopAll joins the threads, and that join is what allows
// the plain counters and histograms to be merged here.
int RunTraffic(const Config& cfg) {
  Schedule sched;
  Workers ws;
  // No more threads than pairs, and at least one: 3 pairs with 8 threads asked for run on 3.
  unsigned threads = std::max(1u, std::min<unsigned>(cfg.threads, static_cast<unsigned>(cfg.pairs)));
  for (unsigned i = 0; i < threads; ++i) ws.list.push_back(std::make_unique<Worker>(cfg, sched));
  for (std::size_t i = 0; i < cfg.pairs; ++i) {
    auto p = std::make_unique<Pair>();
    p->index = i;
    // Dealt in turn: 5 pairs on 2 workers give 0, 2, 4 and 1, 3. This happens before SetupAll
    // starts the threads, so it needs no lock.
    ws.list[i % threads]->pairs().push_back(std::move(p));
  }
  if (Error e = SetupAll(ws, cfg, 0, cfg.pairs, "pairs")) {
    std::fprintf(stderr, "vorn-bench: %s\n", e.message().c_str());
    // Needed on failure too, because SetupAll has started the threads by then.
    StopAll(ws);
    return 1;
  }

  // Starts 20 ms ahead, so the posted StartTraffic calls can run before the first send is due.
  // With 2 s of warm-up and 10 s of duration, measure is start + 2 s and end is start + 12 s.
  sched.start = Now() + 20'000'000;
  sched.measure = sched.start + cfg.warmup.count();
  sched.end = sched.measure + cfg.duration.count();
  for (auto& w : ws.list) w->Post([wp = w.get()] { wp->StartTraffic(); });

  const char* mode = cfg.direct ? "direct" : "relay";
  auto sum_recv = [&] { return ws.Sum([](WorkerStats& s) { return s.received_total.Get(); }); };
  auto sum_sent = [&] { return ws.Sum([](WorkerStats& s) { return s.sent_total.Get(); }); };

  // Progress once a second until the window ends.
  double cpu0 = 0, cpu1 = 0, rcpu0 = -1, rcpu1 = -1;
  bool cpu_started = false;
  std::uint64_t last_recv = 0, last_sent = 0;
  std::int64_t tick = sched.start;
  while (tick < sched.end) {
    // The last step is cut at the end: a run of 2.5 s in all reports after 1, 2 and 2.5 s.
    std::int64_t next = std::min(tick + 1'000'000'000, sched.end);
    // The window may open inside a step. With 1.5 s of warm-up the second step first sleeps to 1.5
    // s, takes the reading, then sleeps on to 2 s.
    if (!cpu_started && next > sched.measure) {
      SleepUntil(sched.measure);
      cpu0 = CpuSeconds();
      if (!cfg.relay_pids.empty()) rcpu0 = ProcessCpuSeconds(cfg.relay_pids);
      cpu_started = true;
    }
    SleepUntil(next);
    std::uint64_t r = sum_recv(), s = sum_sent();
    double secs = static_cast<double>(next - tick) / 1e9;
    if (!cfg.quiet) {
      bool warm = next <= sched.measure;
      std::fprintf(stderr, "vorn-bench: %s %5.1fs %-7s delivered %10.0f msg/s %8.2f MB/s  sent %10.0f msg/s\n", mode,
                   static_cast<double>(next - sched.start) / 1e9, warm ? "warmup" : "measure",
                   static_cast<double>(r - last_recv) / secs,
                   static_cast<double>(r - last_recv) * static_cast<double>(cfg.size) / 1e6 / secs,
                   static_cast<double>(s - last_sent) / secs);
    }
    last_recv = r;
    last_sent = s;
    tick = next;
  }
  // Read before the drain, so its CPU time stays out of the window's figure.
  cpu1 = CpuSeconds();
  if (!cfg.relay_pids.empty()) rcpu1 = ProcessCpuSeconds(cfg.relay_pids);

  // Drain: wait until every sender has finished its last write, then for
  // what is in flight: until everything sent has arrived, nothing has
  // arrived for half a second, or the drain time is up.
  auto drain_end = Clock::now() + cfg.drain;
  // A sender raises this after its last write is counted, so once all have, sum_sent no longer
  // changes.
  auto senders_done = [&] { return ws.Sum([](WorkerStats& s) { return s.senders_done.Get(); }); };
  while (senders_done() < cfg.pairs && Clock::now() < drain_end) std::this_thread::sleep_for(1ms);
  auto last_change = Clock::now();
  std::uint64_t seen = sum_recv();
  while (Clock::now() < drain_end) {
    std::uint64_t r = sum_recv();
    // Both totals include warm-up, so they can be compared directly.
    if (r >= sum_sent()) break;
    if (r != seen) {
      seen = r;
      last_change = Clock::now();
    } else if (Clock::now() - last_change > 500ms) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  StopAll(ws);

  Histogram lat;
  std::uint64_t sent_window = 0, recv_by_stamp = 0, delivered = 0, reordered = 0, misrouted = 0, malformed = 0,
                sent_total = 0, recv_total = 0;
  for (auto& w : ws.list) {
    WorkerStats& s = w->stats();
    lat.Merge(s.latency);
    sent_window += s.sent_window.Get();
    recv_by_stamp += s.received_by_stamp.Get();
    delivered += s.delivered_window;
    reordered += s.reordered;
    misrouted += s.misrouted;
    malformed += s.malformed;
    sent_total += s.sent_total.Get();
    recv_total += s.received_total.Get();
  }
  const double secs = static_cast<double>(cfg.duration.count()) / 1e9;
  const double msgs = static_cast<double>(delivered) / secs;
  const double mbs = msgs * static_cast<double>(cfg.size) / 1e6;
  // Both counts go by send stamp: 1000 sent in the window and 990 of those received, even during
  // the drain, make 10 lost.
  const std::uint64_t lost = sent_window > recv_by_stamp ? sent_window - recv_by_stamp : 0;
  const double loss = sent_window ? static_cast<double>(lost) / static_cast<double>(sent_window) : 0;
  const double cpu = cpu1 - cpu0;
  // -1 marks a reading that was not taken; the relay figures need both ends of the window.
  const bool have_rcpu = rcpu0 >= 0 && rcpu1 >= 0;
  const double rcpu = have_rcpu ? rcpu1 - rcpu0 : 0;
  // Nanoseconds of relay CPU per delivered message.
  const double rcpu_ns = have_rcpu && delivered ? rcpu * 1e9 / static_cast<double>(delivered) : 0;

  std::string pace = cfg.rate > 0 ? fmt::format("{:.0f} msg/s per sender", cfg.rate) : "unpaced";
  std::printf("vorn-bench %s%s%s: %zu pairs, %zu-byte messages, %s after %s warm-up, %s, %u thread%s\n", mode,
              cfg.direct ? "" : " ", cfg.direct ? "" : cfg.relay.c_str(), cfg.pairs, cfg.size,
              FormatDuration(cfg.duration).c_str(), FormatDuration(cfg.warmup).c_str(), pace.c_str(), threads,
              threads == 1 ? "" : "s");
  std::printf("  delivered  %.0f msg/s, %.2f MB/s payload\n", msgs, mbs);
  std::printf("  sent       %.0f msg/s\n", static_cast<double>(sent_window) / secs);
  std::printf("  lost       %llu of %llu sent in the window (%.4f%%), reordered %llu\n",
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(sent_window), 100 * loss,
              static_cast<unsigned long long>(reordered));
  std::printf("  latency    p50 %sus  p90 %sus  p99 %sus  max %sus\n", Us(lat.Quantile(0.5)).c_str(),
              Us(lat.Quantile(0.9)).c_str(), Us(lat.Quantile(0.99)).c_str(), Us(lat.max()).c_str());
  std::printf("  cpu        %.2fs in the window (%.0f%% of one core)\n", cpu, 100 * cpu / secs);
  if (have_rcpu) {
    std::printf("  relay cpu  %.2fs in the window (%.0f%% of one core), %.0f ns per delivered message\n", rcpu,
                100 * rcpu / secs, rcpu_ns);
  }
  if (misrouted || malformed) {
    std::printf("  WARNING    %llu misrouted, %llu malformed messages\n", static_cast<unsigned long long>(misrouted),
                static_cast<unsigned long long>(malformed));
  }
  std::printf(
      "{\"mode\":\"%s\",\"pairs\":%zu,\"size\":%zu,\"duration_s\":%.3f,\"warmup_s\":%.3f,\"rate_per_sender\":%.0f,"
      "\"threads\":%u,\"sent\":%llu,\"delivered\":%llu,\"msgs_per_s\":%.1f,\"mb_per_s\":%.3f,\"lost\":%llu,"
      "\"loss_ratio\":%.6f,\"reordered\":%llu,\"misrouted\":%llu,\"malformed\":%llu,\"p50_us\":%s,\"p90_us\":%s,"
      "\"p99_us\":%s,\"max_us\":%s,\"cpu_s\":%.3f,\"cpu_util\":%.3f,\"sent_total\":%llu,\"received_total\":%llu,"
      "\"relay_cpu_s\":%.3f,\"relay_cpu_ns_per_msg\":%.1f}\n",
      mode, cfg.pairs, cfg.size, secs, static_cast<double>(cfg.warmup.count()) / 1e9, cfg.rate, threads,
      static_cast<unsigned long long>(sent_window), static_cast<unsigned long long>(delivered), msgs, mbs,
      static_cast<unsigned long long>(lost), loss, static_cast<unsigned long long>(reordered),
      static_cast<unsigned long long>(misrouted), static_cast<unsigned long long>(malformed),
      Us(lat.Quantile(0.5)).c_str(), Us(lat.Quantile(0.9)).c_str(), Us(lat.Quantile(0.99)).c_str(),
      Us(lat.max()).c_str(), cpu, cpu / secs, static_cast<unsigned long long>(sent_total),
      static_cast<unsigned long long>(recv_total), rcpu, rcpu_ns);
  std::fflush(stdout);
  // Loss and reordering are results and leave the exit code at 0; a misrouted or malformed message
  // makes it 1.
  return misrouted || malformed ? 1 : 0;
}

}  // namespace vorn::programs::bench
