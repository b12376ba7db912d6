/*
 * Does the bucket's arithmetic in whole tokens and suspends the reader while it is in debt.
 * Charging only subtracts; tokens come back when Owed runs, which Pause calls at its start and
 * after each slice. The refill's remainder is carried between calls, so frequent calls lose
 * nothing to rounding.
 */
#include "relay/admission/read_pacer.h"

#include <algorithm>

#include "relay/admission/admission.h"

namespace vorn::relay {

namespace {
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
}

ReadPacer::ReadPacer(std::uint64_t rate, std::uint64_t burst, Clock::time_point now)
    : rate_(static_cast<std::int64_t>(rate)), burst_(static_cast<std::int64_t>(burst)), tokens_(burst_), last_(now) {}

// A balance above this burst is cut to it; a debt carries over whole.
ReadPacer::ReadPacer(std::uint64_t rate, std::uint64_t burst, const State& state)
    : rate_(static_cast<std::int64_t>(rate)),
      burst_(static_cast<std::int64_t>(burst)),
      tokens_(std::min(state.tokens, burst_)),
      last_(state.last),
      carry_ns_(state.carry_ns) {}

ReadPacer::Clock::time_point ReadPacer::FullAt() const {
  if (tokens_ >= burst_) return last_;
  const __int128 need = static_cast<__int128>(burst_ - tokens_) * kNsPerSecond - carry_ns_;
  return last_ + std::chrono::nanoseconds(static_cast<std::int64_t>((need + rate_ - 1) / rate_));
}

ReadPacer::Clock::duration ReadPacer::Owed(Clock::time_point now) {
  if (now > last_) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    // At rate 1000, 1.5 ms gives 1,500,000 * 1000 = 1.5e9: one token, with 5e8 carried over. A
    // long idle span at a high rate would overflow 64 bits.
    const __int128 add = static_cast<__int128>(ns) * rate_ + carry_ns_;
    const __int128 room = static_cast<__int128>(burst_) - tokens_;
    // Tested before the cast to 64 bits below.
    if (add / kNsPerSecond >= room) {
      tokens_ = burst_;
      carry_ns_ = 0;
    } else {
      tokens_ += static_cast<std::int64_t>(add / kNsPerSecond);
      carry_ns_ = static_cast<std::int64_t>(add % kNsPerSecond);
    }
    last_ = now;
  }
  if (tokens_ >= 0) return Clock::duration::zero();
  // Rounded up, so that the debt is paid when the wait ends.
  const __int128 need = static_cast<__int128>(-tokens_) * kNsPerSecond - carry_ns_;
  return std::chrono::nanoseconds(static_cast<std::int64_t>((need + rate_ - 1) / rate_));
}

awaitable<void> ReadPacer::Pause(asio::any_io_executor ex, std::function<bool()> stop) {
  auto start = Clock::now();
  auto owed = Owed(start);
  if (owed == Clock::duration::zero()) co_return;
  const AdmissionMetrics& m = Admission::Metrics();
  m.rate_paused.Inc();
  asio::steady_timer timer(ex);
  auto now = start;
  while (owed > Clock::duration::zero() && !stop()) {
    timer.expires_after(std::min<Clock::duration>(owed, kSlice));
    // The error is ignored: the refilled balance, not the timer, decides whether to go on.
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    now = Clock::now();
    owed = Owed(now);
  }
  // A pause stopped early adds only the time waited.
  m.AddPausedTime(now - start);
}

}  // namespace vorn::relay
