/*
 * Keeps a token count without a timer: each refill adds what the time since the last one is worth.
 * Whole tokens and leftover token-nanoseconds are stored apart, and time is multiplied by rate in
 * 128 bits, where the product cannot overflow. Waiting times come from the same two numbers.
 */
#include "common/token_bucket.h"

#include <algorithm>

namespace vorn {

namespace {
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Nanoseconds until `need` token-nanoseconds accrue at `rate`, rounded up.
std::chrono::nanoseconds NsFor(__int128 need, std::int64_t rate) {
  // The rate must be above zero, which callers check. One token at 3 per second takes 333333334
  // ns, rounded up so that the wait is not too short.
  return std::chrono::nanoseconds(static_cast<std::int64_t>((need + rate - 1) / rate));
}
}  // namespace

TokenBucket::TokenBucket(std::uint64_t rate, std::uint64_t capacity, TimePoint now)
    : rate_(static_cast<std::int64_t>(rate)),
      capacity_(static_cast<std::int64_t>(capacity)),
      tokens_(capacity_),
      last_(now) {}

TokenBucket::TokenBucket(std::uint64_t rate, std::uint64_t capacity, const State& state)
    : rate_(static_cast<std::int64_t>(rate)),
      capacity_(static_cast<std::int64_t>(capacity)),
      tokens_(std::min(state.tokens, capacity_)),
      last_(state.last),
      carry_ns_(state.carry_ns) {}

void TokenBucket::Refill(TimePoint now) {
  // last_ stays put when the clock reads earlier, so no span is counted twice.
  if (now <= last_) return;
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
  const __int128 add = static_cast<__int128>(ns) * rate_ + carry_ns_;
  const __int128 room = static_cast<__int128>(capacity_) - tokens_;
  // At 3 tokens per second, half a second adds 1500000000: one token, with 500000000 carried. A
  // bucket that fills up drops the carry.
  if (add / kNsPerSecond >= room) {
    tokens_ = capacity_;
    carry_ns_ = 0;
  } else {
    tokens_ += static_cast<std::int64_t>(add / kNsPerSecond);
    carry_ns_ = static_cast<std::int64_t>(add % kNsPerSecond);
  }
  last_ = now;
}

bool TokenBucket::TrySpend(std::uint64_t n, TimePoint now) {
  Refill(now);
  if (tokens_ < static_cast<std::int64_t>(n)) return false;
  Spend(n);
  return true;
}

double TokenBucket::Peek(TimePoint now) const {
  TokenBucket copy(*this);
  copy.Refill(now);
  return static_cast<double>(copy.tokens_) + static_cast<double>(copy.carry_ns_) / kNsPerSecond;
}

TokenBucket::Clock::duration TokenBucket::Owed(TimePoint now) {
  Refill(now);
  if (tokens_ >= 0 || rate_ == 0) return Clock::duration::zero();
  // The carry counts towards the debt: -2 tokens with 500000000 carried, at 3 per second, leave
  // 1500000000 to accrue, or 0.5 s.
  return NsFor(static_cast<__int128>(-tokens_) * kNsPerSecond - carry_ns_, rate_);
}

TokenBucket::TimePoint TokenBucket::FullAt() const {
  if (tokens_ >= capacity_ || rate_ == 0) return last_;
  return last_ + NsFor(static_cast<__int128>(capacity_ - tokens_) * kNsPerSecond - carry_ns_, rate_);
}

}  // namespace vorn
