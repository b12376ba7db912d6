// The embedded STUN binding responder: answers binding requests on one UDP
// socket with the source's address and port in an XOR-MAPPED-ADDRESS
// attribute. Every datagram it does not answer is dropped without a reply
// and counted under one reason of qel_vorn_stun_drops_total. A token bucket
// per source address limits how fast a source is answered; the number of
// tracked sources is capped.
//
// The serving loop takes datagrams in batches: each time the socket is
// readable it receives up to kBatchSize datagrams with one recvmmsg, decides
// about each in arrival order exactly as one by one, and sends the answers
// with one sendmmsg that never waits: answers a full send buffer has no
// room for are dropped and counted ("send_buffer_full"). The loop shares its
// event loop with relay connections, so it never blocks and does at most
// one batch per turn. It allocates nothing per datagram.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "asio/asio.h"
#include "common/error.h"
#include "common/shutdown.h"
#include "stun/codec.h"
#include "stun/metrics.h"
#include "stun/source_key.h"
#include "stun/token_bucket.h"

namespace vorn::stun {

inline constexpr double kDefaultPerSourceRate = 5;
inline constexpr int kDefaultPerSourceBurst = 10;
inline constexpr std::size_t kDefaultMaxLimiters = 100000;
// One receive buffer of this size per serving loop; longer datagrams are cut.
inline constexpr std::size_t kReceiveBufferSize = 1500;
inline constexpr std::chrono::seconds kSweepInterval{60};
// Datagrams taken per readiness of the socket.
inline constexpr std::size_t kBatchSize = 32;

class Responder {
 public:
  using Clock = std::function<TokenBucket::TimePoint()>;

  // perSourceRate 5 per second, perSourceBurst 10, maxLimiters 100000.
  static std::unique_ptr<Responder> New();
  static std::unique_ptr<Responder> NewWithLimitAndCap(double rate, int burst, std::size_t cap);

  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Runs the serving loop on `socket` until a read fails. Alongside it run
  // the closer, which closes the socket when `shutdown` is cancelled, and
  // the sweeper, which drops idle sources every 60 seconds. Returns success
  // when `shutdown` is cancelled by the time the read fails, otherwise the
  // read error ("read udp <addr>: ..."; a closed socket's error wraps
  // ErrClosed()). The coroutine must run on the socket's executor, and that
  // executor must not run handlers concurrently (one thread or a strand).
  // The closer and the sweeper end before Serve returns.
  awaitable<Error> Serve(ShutdownContext& shutdown, udp::socket& socket);

  // Decides about one datagram from `source` and answers it on `socket`
  // (without waiting) or drops it. `reply` is a reusable reply message.
  // Only the first kReceiveBufferSize bytes of `datagram` are considered.
  void Handle(udp::socket& socket, const udp::endpoint& source, std::span<const std::uint8_t> datagram,
              Reply& reply);

  // The decision of Handle without the send: true when `reply` now holds
  // the answer for `source`; otherwise the drop is counted. `source` is a
  // socket address of `source_len` bytes as the socket reported it.
  bool Admit(const sockaddr* source, socklen_t source_len, std::span<const std::uint8_t> datagram, Reply& reply);

  // Sends msgs[0, n) on `fd` without waiting and counts what went out as
  // served. When the send buffer is full the rest are dropped and counted
  // ("send_buffer_full"); a reply that fails otherwise is dropped without a
  // count. Returns how many were sent.
  std::size_t SendReplies(int fd, mmsghdr* msgs, std::size_t n);

  // Per-source admission: takes a token from the source's bucket, making a
  // full bucket for a new source while fewer than maxLimiters are tracked.
  // Refusals are counted ("overflow" or "rate_limited").
  bool Allow(const SourceKey& key);

  // One sweeper tick: removes every source whose bucket has refilled.
  void SweepIdle();

  // The number of tracked sources.
  std::size_t Tracked() const;
  // The number of sweeps run so far, by the sweeper and by admission.
  std::size_t SweepsRun() const {
    std::lock_guard lock(mu_);
    return sweeps_;
  }

  // For tests: the clock of the buckets (default steady_clock::now) and the
  // sweeper's period (default 60 s). Set before Serve.
  void SetClockForTesting(Clock clock) { clock_ = std::move(clock); }
  void SetSweepIntervalForTesting(std::chrono::steady_clock::duration d) { sweep_interval_ = d; }
  // For tests: what sends a batch (default sendmmsg), to stand in for a
  // send buffer that fills, which loopback never does.
  using SendBatch = std::function<int(int fd, mmsghdr* msgs, unsigned n, int flags)>;
  void SetSendBatchForTesting(SendBatch send) { send_batch_ = std::move(send); }

 private:
  Responder(double rate, int burst, std::size_t cap);

  // Removes the sources whose buckets are full again. Requires mu_.
  void SweepIdleLocked();

  awaitable<Error> ReadLoop(udp::socket& socket, const std::string& local);
  awaitable<void> Sweeper(ShutdownContext& shutdown, asio::steady_timer& timer);

  const double per_source_rate_;
  const int per_source_burst_;
  const std::size_t max_limiters_;
  mutable std::mutex mu_;
  std::unordered_map<SourceKey, std::shared_ptr<TokenBucket>, SourceKeyHash> limiters_;
  // Before this time no tracked bucket can have refilled (set by each
  // sweep; reset when a source is added). Under mu_.
  TokenBucket::TimePoint no_free_before_ = TokenBucket::TimePoint::min();
  std::size_t sweeps_ = 0;  // under mu_

  const StunMetrics& metrics_;
  Clock clock_;
  std::chrono::steady_clock::duration sweep_interval_ = kSweepInterval;
  SendBatch send_batch_;
};

// The STUN task of the program: makes a responder with New() and serves
// `socket` until shutdown. A Serve error other than the closed-socket error
// is logged as "vorn: stun responder error: <error>". A responder stopped by
// a read error is not restarted; its socket stays open until shutdown.
awaitable<void> RunTask(ShutdownContext& shutdown, udp::socket socket);

}  // namespace vorn::stun
