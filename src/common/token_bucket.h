// A token bucket in whole tokens: it fills at `rate` tokens per second up to
// `capacity` and starts full. Refills smaller than a token are kept (as
// token-nanoseconds) and never lost, so the arithmetic is exact. Spending
// may take the bucket below zero (a debt that later refills pay back);
// TrySpend never does.
//
// Time is passed in by the caller, so tests can drive the clock; a clock
// that reads earlier than the last refill adds nothing.
//
// A TokenBucket has no lock: it belongs to one owner (a reader task), or
// its owner guards it with a lock of its own (the STUN limiter).
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // What a bucket holds, to be carried over to a new bucket of the same
  // rate and capacity.
  struct State {
    std::int64_t tokens = 0;
    TimePoint last{};
    std::int64_t carry_ns = 0;
  };

  // rate >= 0 tokens per second, capacity >= 0 tokens; full as of `now`.
  TokenBucket(std::uint64_t rate, std::uint64_t capacity, TimePoint now);
  // Carries `state` over; tokens above `capacity` are cut to it.
  TokenBucket(std::uint64_t rate, std::uint64_t capacity, const State& state);

  State state() const { return {tokens_, last_, carry_ns_}; }
  std::int64_t tokens() const { return tokens_; }

  // Adds what accrued since the last refill, up to the capacity.
  void Refill(TimePoint now);
  // Takes `n` tokens, going into debt if there are fewer.
  void Spend(std::uint64_t n) { tokens_ -= static_cast<std::int64_t>(n); }
  // Refills as of `now`; takes `n` tokens and answers true when there are at
  // least `n`, otherwise takes nothing and answers false.
  bool TrySpend(std::uint64_t n, TimePoint now);
  // The tokens at `now`, fractions included, without changing the bucket.
  double Peek(TimePoint now) const;

  // Refills as of `now` and says how long until the bucket is out of debt
  // (rounded up); zero when it is not in debt or the rate is zero.
  Clock::duration Owed(TimePoint now);
  // When the bucket will be full if nothing more is spent (the time of the
  // last refill when it is full already, or when the rate is zero).
  TimePoint FullAt() const;

 private:
  const std::int64_t rate_;
  const std::int64_t capacity_;
  std::int64_t tokens_;
  TimePoint last_;
  // Token-nanoseconds of refill not yet turned into a whole token.
  std::int64_t carry_ns_ = 0;
};

}  // namespace vorn
