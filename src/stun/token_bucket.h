// A token bucket: `rate` tokens per second up to `capacity`, starting full.
// Time is passed in by the caller, so tests can drive the clock. Each bucket
// has its own lock; all operations are thread-safe.
#pragma once

#include <chrono>
#include <mutex>

namespace vorn::stun {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // A full bucket (tokens == capacity) as of `now`.
  TokenBucket(double rate, double capacity, TimePoint now);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes one token at `now` without waiting: when at least one token is
  // there, stores the rest with update time `now` and answers true;
  // otherwise answers false and leaves the bucket unchanged.
  bool Take(TimePoint now);
  // The tokens at `now` without changing the bucket.
  double Peek(TimePoint now) const;

 private:
  double TokensAtLocked(TimePoint now) const;

  const double rate_;
  const double capacity_;
  mutable std::mutex mu_;
  double tokens_;
  TimePoint last_;
};

}  // namespace vorn::stun
