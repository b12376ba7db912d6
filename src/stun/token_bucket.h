// The STUN per-source limiter: `rate` tokens per second up to `capacity`,
// starting full. It is the common TokenBucket, counted in millionths of a
// token so that fractional rates work, behind a lock of its own; all
// operations are thread-safe. Time is passed in by the caller, so tests can
// drive the clock.
#pragma once

#include <chrono>
#include <mutex>

#include "common/token_bucket.h"

namespace vorn::stun {

class TokenBucket {
 public:
  using Clock = vorn::TokenBucket::Clock;
  using TimePoint = Clock::time_point;

  // A full bucket (tokens == capacity) as of `now`.
  TokenBucket(double rate, double capacity, TimePoint now);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes one token at `now` without waiting: answers true when at least
  // one token is there, otherwise false, taking nothing.
  bool Take(TimePoint now);
  // The tokens at `now` without changing the bucket.
  double Peek(TimePoint now) const;

 private:
  mutable std::mutex mu_;
  vorn::TokenBucket bucket_;
};

}  // namespace vorn::stun
