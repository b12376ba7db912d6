// vorn-bench's generator threads, shared by relay, direct and idle mode:
// each Worker runs one event loop on a thread of its own with its share of
// the pairs (or idle clients); its counters are read by the main thread.
#pragma once

#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "asio/io_pool.h"
#include "programs/bench/bench.h"
#include "programs/stats.h"

namespace vorn::programs::bench {

struct Pair {
  std::size_t index = 0;
  PeerKey sender_key{};
  PeerKey receiver_key{};
  std::unique_ptr<Client> sender_client;  // relay mode
  std::unique_ptr<Client> receiver_client;
  std::unique_ptr<FrameConn> sender_conn;  // direct mode
  std::unique_ptr<FrameConn> receiver_conn;
  std::uint64_t sent = 0;
  std::uint64_t next_seq = 0;  // one past the highest sequence number seen
  bool receiver_done = false;
  bool sender_done = false;
};

struct WorkerStats {
  Relaxed sent_total, received_total, sent_window, received_by_stamp;
  Relaxed senders_done;
  std::uint64_t delivered_window = 0;  // received during the window
  std::uint64_t reordered = 0;
  std::uint64_t misrouted = 0;
  std::uint64_t malformed = 0;
  Histogram latency;  // messages sent in the window
};

// A sender's write and a receiver's read at most: large enough that one
// generator thread outruns the relay.
inline constexpr std::size_t kWriteBytes = 64 * 1024;
inline constexpr std::size_t kReadBytes = 256 * 1024;

class Worker {
 public:
  Worker(const Config& cfg, const Schedule& sched) : cfg_(cfg), sched_(sched) {}

  asio::io_context& io() { return io_; }
  WorkerStats& stats() { return stats_; }
  std::vector<std::unique_ptr<Pair>>& pairs() { return pairs_; }
  std::vector<std::unique_ptr<Client>>& idle() { return idle_; }

  // The harness measures latency: its loop asks for the short slice the
  // relay's loops ask for, so that it waits for a core as little as they do.
  void Start() {
    thread_ = std::thread([this] {
      (void)RequestTimeSlice(kLoopSlice);
      io_.run();
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Runs `fn` on this worker's thread.
  template <typename F>
  void Post(F fn) {
    asio::post(io_, std::move(fn));
  }

  // Connects the pairs (relay or direct) or the idle clients; calls `done`
  // with the first error, if any, on this worker's thread.
  awaitable<Error> Setup(std::uint64_t idle_count, Relaxed& progress);
  void StartTraffic();
  void CloseAll();

 private:
  awaitable<Error> SetupPairRelay(Pair& p);
  awaitable<Error> SetupPairDirect(Pair& p, tcp::acceptor& acc);
  awaitable<void> SendLoop(Pair& p);
  awaitable<void> ReceiveLoop(Pair& p);
  void OnData(Pair& p, std::span<const std::uint8_t> data, std::int64_t now);
  awaitable<Error> WriteBatch(Pair& p, Bytes bytes) {
    if (p.sender_client) return p.sender_client->WriteFrames(bytes);
    return p.sender_conn->WriteRaw(bytes);
  }

  const Config& cfg_;
  const Schedule& sched_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::vector<std::unique_ptr<Client>> idle_;
  WorkerStats stats_;
  bool closing_ = false;
};

struct Workers {
  std::vector<std::unique_ptr<Worker>> list;
  template <typename F>
  std::uint64_t Sum(F f) const {
    std::uint64_t s = 0;
    for (const auto& w : list) s += f(w->stats());
    return s;
  }
};

// Runs Setup on every worker and waits (bounded by the connect timeout) for
// all of them, with a progress line a second; the first error.
Error SetupAll(Workers& ws, const Config& cfg, std::uint64_t idle_total, std::uint64_t expect, const char* what);
// Closes every worker's connections on its thread and joins the threads.
void StopAll(Workers& ws);

}  // namespace vorn::programs::bench
