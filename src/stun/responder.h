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
// room for are dropped and counted in qel_vorn_stun_replies_unsent_total
// ("send_buffer_full"). The loop shares its event loop with relay
// connections, so it never blocks and does at most one batch per turn. It
// allocates nothing per datagram.
//
// Read errors that are transient on a UDP socket (IsTransientReadError) are
// counted in qel_vorn_stun_read_retries_total and retried after a back-off
// of 5 ms doubling to 1 s (NextAcceptRetryDelay), reset by the next
// successful read. Any other read error ends the serving loop.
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
#include "common/address_key.h"
#include "common/error.h"
#include "common/shutdown.h"
#include "stun/codec.h"
#include "stun/metrics.h"
#include "stun/token_bucket.h"

namespace vorn::stun {

// The responder limits each source address on its own: an IPv6 one by all
// of its 128 bits.
inline constexpr unsigned kSourcePrefixBits = 128;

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

  // Runs the serving loop on `socket` until a read fails with an error that
  // is not transient (transient ones are counted and retried). Alongside it run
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
  // as unsent ("send_buffer_full"); a reply that fails otherwise is dropped
  // and counted as unsent ("send_error"). Returns how many were sent.
  std::size_t SendReplies(int fd, mmsghdr* msgs, std::size_t n);

  // Per-source admission: takes a token from the source's bucket, making a
  // full bucket for a new source while fewer than maxLimiters are tracked.
  // Refusals are counted ("overflow" or "rate_limited").
  bool Allow(const AddressKey& key);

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
  // For tests: asked before each wait for a datagram; a non-zero errno is
  // taken as that read's error instead of reading.
  using ReadFault = std::function<int()>;
  void SetReadFaultForTesting(ReadFault fault) { read_fault_ = std::move(fault); }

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
  std::unordered_map<AddressKey, std::shared_ptr<TokenBucket>, AddressKeyHash> limiters_;
  // Before this time no tracked bucket can have refilled (set by each
  // sweep; reset when a source is added). Under mu_.
  TokenBucket::TimePoint no_free_before_ = TokenBucket::TimePoint::min();
  std::size_t sweeps_ = 0;  // under mu_

  const StunMetrics& metrics_;
  Clock clock_;
  std::chrono::steady_clock::duration sweep_interval_ = kSweepInterval;
  SendBatch send_batch_;
  ReadFault read_fault_;
};

// The reason under which a read error of a UDP socket is retried, or empty
// text when the error is not transient and ends the serving loop: ENOBUFS
// "enobufs", ENOMEM "enomem", EINTR "eintr", and the errors an ICMP message
// about an earlier datagram reports: ECONNREFUSED "econnrefused",
// EHOSTUNREACH "ehostunreach", ENETUNREACH "enetunreach", and EHOSTDOWN,
// ENETDOWN, ENONET, ENOPROTOOPT, EPROTO, EMSGSIZE, EACCES, EOPNOTSUPP
// "icmp_other".
std::string_view TransientReadReason(int err);

// The STUN task of the program: serves `socket` with `responder` (New()
// when null) until shutdown, with qel_vorn_stun_serving at 1 meanwhile. A
// Serve error other than the closed-socket error (a read error that
// persists) is logged as "vorn: stun responder error: <error>". When Serve
// returns, the task closes the socket, so that clients are refused rather
// than left waiting, sets qel_vorn_stun_serving to 0 and ends; the
// responder is not restarted.
awaitable<void> RunTask(ShutdownContext& shutdown, udp::socket socket, std::unique_ptr<Responder> responder = nullptr);

}  // namespace vorn::stun
