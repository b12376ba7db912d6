// --nats-direct: the same pairs and messages through a NATS cluster used
// directly (core protocol), with no relay: each sender publishes on one
// server, each receiver subscribes on another, so every message crosses a
// route. One publisher connection and one subscriber connection for all
// pairs (as a relay has one connection to NATS); the senders take turns on
// one thread, and an unpaced sender keeps at most kWindow messages in
// flight, so that the receivers are not cut off as slow consumers. The
// ceiling of a NATS cluster for the workload, beside the relays of a
// region (--receivers-at).
#include <nats/nats.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "programs/bench/bench.h"
#include "common/format.h"
#include "programs/stats.h"

namespace vorn::programs::bench {
namespace {

// Drives the pairs' messages over two NATS connections and reports rate, loss and latency. RunNats
// connects, subscribes once for all pairs, fixes the schedule, then publishes in rounds on the
// calling thread until the window ends, drains and prints. Each payload opens with its send time
// and its pair's sequence number, which OnMsg reads back on the library's delivery thread. The
// threads meet in NatsRun: OnMsg's atomic counts open the send window and end the drain, while its
// plain counters are for RunNats to read once the subscription is gone.
constexpr std::uint64_t kWindow = 4096;

// Held through a pointer, since the atomic member makes a pair impossible to move and a growing
// vector would have to move it. The publishing thread writes sent, and OnMsg writes the other two
// counters.
struct NatsPair {
  std::string subject;
  std::uint64_t sent = 0;
  std::atomic<std::uint64_t> received{0};
  std::uint64_t next_seq = 0;  // subscriber thread
};

struct NatsRun {
  const Config* cfg = nullptr;
  Schedule sched;
  std::vector<std::unique_ptr<NatsPair>> pairs;
  // Subscriber thread only (one subscription, one delivery thread).
  Histogram latency;
  // delivered_window goes by arrival time and gives the rate; received_by_stamp goes by send time
  // and is what loss is computed from.
  std::uint64_t delivered_window = 0, received_by_stamp = 0, reordered = 0, malformed = 0;
  std::atomic<std::uint64_t> received_total{0};
};

void OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto& run = *static_cast<NatsRun*>(closure);
  const std::int64_t now = Now();
  const char* subj = natsMsg_GetSubject(msg);
  const char* dot = std::strrchr(subj, '.');
  // The pair's index is the last token of the subject: vorn.bench.12 gives 12. A subject with no
  // dot gets pairs.size(), which the range check below rejects.
  std::size_t i = dot ? std::strtoul(dot + 1, nullptr, 10) : run.pairs.size();
  const int len = natsMsg_GetDataLength(msg);
  if (i >= run.pairs.size() || len != static_cast<int>(run.cfg->size)) {
    ++run.malformed;
    natsMsg_Destroy(msg);
    return;
  }
  NatsPair& p = *run.pairs[i];
  std::int64_t stamp;
  std::uint64_t seq;
  std::memcpy(&stamp, natsMsg_GetData(msg), 8);
  std::memcpy(&seq, natsMsg_GetData(msg) + 8, 8);
  // The callback owns the message, so it is freed on both paths, here once the time and sequence
  // number have been copied out.
  natsMsg_Destroy(msg);
  // After sequence 7, next_seq is 8, so a late or repeated 5 counts as reordered. A gap is not
  // counted here; it shows up as loss.
  if (seq < p.next_seq) ++run.reordered;
  else p.next_seq = seq + 1;
  if (now >= run.sched.measure && now < run.sched.end) ++run.delivered_window;
  if (stamp >= run.sched.measure && stamp < run.sched.end) {
    ++run.received_by_stamp;
    run.latency.Record(now - stamp);
  }
  // Pairs with the acquire load in RunNats and frees a place in this pair's send window.
  p.received.fetch_add(1, std::memory_order_release);
  run.received_total.fetch_add(1, std::memory_order_relaxed);
}

// Returns null on failure; otherwise the caller owns the connection. The options can be destroyed
// right after connecting, because the library clones them.
natsConnection* Connect(const std::string& url) {
  natsOptions* o = nullptr;
  natsConnection* nc = nullptr;
  if (natsOptions_Create(&o) != NATS_OK) return nullptr;
  natsOptions_SetURL(o, url.c_str());
  natsOptions_SetNoEcho(o, true);
  // Room for bursts: the publisher's buffer and the subscriber's pending
  // messages.
  natsOptions_SetIOBufSize(o, 1 << 20);
  natsStatus s = natsConnection_Connect(&nc, o);
  natsOptions_Destroy(o);
  return s == NATS_OK ? nc : nullptr;
}

}  // namespace

int RunNats(const Config& cfg) {
  NatsRun run;
  run.cfg = &cfg;
  // A pair's position in the vector is the number in its subject, which OnMsg depends on. The
  // vector is complete before the subscription exists, so the callback does not see it grow.
  for (std::size_t i = 0; i < cfg.pairs; ++i) {
    run.pairs.push_back(std::make_unique<NatsPair>());
    run.pairs.back()->subject = fmt::format("vorn.bench.{}", i);
  }
  natsConnection* pub = Connect(cfg.nats_pub);
  natsConnection* sub = Connect(cfg.nats_sub);
  if (!pub || !sub) {
    std::fprintf(stderr, "vorn-bench: cannot connect to %s\n", !pub ? cfg.nats_pub.c_str() : cfg.nats_sub.c_str());
    return 1;
  }
  natsSubscription* s = nullptr;
  // Minus one lifts the library's limits on pending messages and bytes. The flush waits for the
  // server's answer, so the server has handled the subscription by then.
  if (natsConnection_Subscribe(&s, sub, "vorn.bench.*", OnMsg, &run) != NATS_OK ||
      natsSubscription_SetPendingLimits(s, -1, -1) != NATS_OK || natsConnection_Flush(sub) != NATS_OK) {
    std::fprintf(stderr, "vorn-bench: subscribe failed\n");
    return 1;
  }
  // The subscription reaches the other server through the route.
  std::this_thread::sleep_for(200ms);

  run.sched.start = Now() + 20'000'000;
  run.sched.measure = run.sched.start + cfg.warmup.count();
  run.sched.end = run.sched.measure + cfg.duration.count();
  const std::vector<long>& pids = cfg.relay_pids;
  double cpu0 = 0, cpu1 = 0, rcpu0 = -1, rcpu1 = -1;
  std::uint64_t sent_window = 0, sent_total = 0;
  std::vector<std::uint8_t> msg(cfg.size, 0);
  const double interval_ns = cfg.rate > 0 ? 1e9 / cfg.rate : 0;
  SleepUntil(run.sched.start);
  bool measuring = false;
  for (;;) {
    // One clock reading serves the whole round, so time spent publishing for earlier pairs counts
    // in the latency of later ones.
    const std::int64_t now = Now();
    if (now >= run.sched.end) break;
    if (!measuring && now >= run.sched.measure) {
      measuring = true;
      cpu0 = CpuSeconds();
      if (!pids.empty()) rcpu0 = ProcessCpuSeconds(pids);
    }
    bool any = false;
    for (auto& pp : run.pairs) {
      NatsPair& p = *pp;
      if (cfg.rate > 0) {
        // At 1000 msg/s the interval is 1,000,000 ns, so 2.5 ms after the start 2 + 1 = 3 messages
        // are due. A pair sends at most one a round and catches up over several rounds.
        const auto due = static_cast<std::uint64_t>(static_cast<double>(now - run.sched.start) / interval_ns) + 1;
        if (p.sent >= due) continue;
      } else if (p.sent - p.received.load(std::memory_order_acquire) >= kWindow) {
        continue;
      }
      std::memcpy(msg.data(), &now, 8);
      std::memcpy(msg.data() + 8, &p.sent, 8);
      if (natsConnection_Publish(pub, p.subject.c_str(), msg.data(), static_cast<int>(msg.size())) != NATS_OK) break;
      ++p.sent;
      ++sent_total;
      if (now >= run.sched.measure) ++sent_window;
      any = true;
    }
    // No pair could send: push out what is buffered, since a full window reopens only when those
    // messages arrive.
    if (!any) {
      natsConnection_FlushTimeout(pub, 1000);
      std::this_thread::yield();
    }
  }
  natsConnection_Flush(pub);
  cpu1 = CpuSeconds();
  if (!pids.empty()) rcpu1 = ProcessCpuSeconds(pids);
  // What is in flight arrives within the drain time.
  auto drain_end = Clock::now() + cfg.drain;
  while (Clock::now() < drain_end && run.received_total.load() < sent_total) std::this_thread::sleep_for(5ms);
  natsSubscription_Unsubscribe(s);
  natsSubscription_Destroy(s);
  natsConnection_Destroy(pub);
  natsConnection_Destroy(sub);

  const double secs = static_cast<double>(cfg.duration.count()) / 1e9;
  const double msgs = static_cast<double>(run.delivered_window) / secs;
  // Compares messages by send stamp on both sides, so arrivals during the drain still count; the
  // test keeps the unsigned subtraction from wrapping.
  const std::uint64_t lost = sent_window > run.received_by_stamp ? sent_window - run.received_by_stamp : 0;
  const double loss = sent_window ? static_cast<double>(lost) / static_cast<double>(sent_window) : 0;
  const double cpu = cpu1 - cpu0;
  const bool have_rcpu = rcpu0 >= 0 && rcpu1 >= 0;
  const double rcpu = have_rcpu ? rcpu1 - rcpu0 : 0;
  const double rcpu_ns = have_rcpu && run.delivered_window ? rcpu * 1e9 / static_cast<double>(run.delivered_window) : 0;
  std::printf("vorn-bench nats %s -> %s: %zu pairs, %zu-byte messages, %s after %s warm-up, %s\n", cfg.nats_pub.c_str(),
              cfg.nats_sub.c_str(), cfg.pairs, cfg.size, FormatDuration(cfg.duration).c_str(),
              FormatDuration(cfg.warmup).c_str(),
              cfg.rate > 0 ? fmt::format("{:.0f} msg/s per sender", cfg.rate).c_str() : "unpaced");
  std::printf("  delivered  %.0f msg/s, %.2f MB/s payload\n", msgs, msgs * static_cast<double>(cfg.size) / 1e6);
  std::printf("  sent       %.0f msg/s\n", static_cast<double>(sent_window) / secs);
  std::printf("  lost       %llu of %llu sent in the window (%.4f%%), reordered %llu\n",
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(sent_window), 100 * loss,
              static_cast<unsigned long long>(run.reordered));
  std::printf("  latency    p50 %sus  p90 %sus  p99 %sus  max %sus\n", Us(run.latency.Quantile(0.5)).c_str(),
              Us(run.latency.Quantile(0.9)).c_str(), Us(run.latency.Quantile(0.99)).c_str(),
              Us(run.latency.max()).c_str());
  std::printf("  cpu        %.2fs in the window (%.0f%% of one core)\n", cpu, 100 * cpu / secs);
  if (have_rcpu) {
    std::printf("  relay cpu  %.2fs in the window (%.0f%% of one core), %.0f ns per delivered message\n", rcpu,
                100 * rcpu / secs, rcpu_ns);
  }
  std::printf(
      "{\"mode\":\"nats\",\"pairs\":%zu,\"size\":%zu,\"duration_s\":%.3f,\"sent\":%llu,\"delivered\":%llu,"
      "\"msgs_per_s\":%.1f,\"lost\":%llu,\"loss_ratio\":%.6f,\"reordered\":%llu,\"malformed\":%llu,\"p50_us\":%s,"
      "\"p99_us\":%s,\"cpu_s\":%.3f,\"relay_cpu_s\":%.3f,\"relay_cpu_ns_per_msg\":%.1f}\n",
      cfg.pairs, cfg.size, secs, static_cast<unsigned long long>(sent_window),
      static_cast<unsigned long long>(run.delivered_window), msgs, static_cast<unsigned long long>(lost), loss,
      static_cast<unsigned long long>(run.reordered), static_cast<unsigned long long>(run.malformed),
      Us(run.latency.Quantile(0.5)).c_str(), Us(run.latency.Quantile(0.99)).c_str(), cpu, rcpu, rcpu_ns);
  std::fflush(stdout);
  return run.malformed ? 1 : 0;
}

}  // namespace vorn::programs::bench
