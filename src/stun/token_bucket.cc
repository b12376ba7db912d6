/*
 * Converts between tokens and the integer millionths the common bucket counts, holding the lock
 * around each spend or read.
 */
#include "stun/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace vorn::stun {

namespace {
// The bucket counts millionths of a token.
constexpr double kUnit = 1'000'000;

// A negative value becomes 0, and the rest is rounded to the nearest unit: 0.5 tokens is 500000.
std::uint64_t Units(double tokens) { return static_cast<std::uint64_t>(std::llround(std::max(0.0, tokens) * kUnit)); }
}  // namespace

TokenBucket::TokenBucket(double rate, double capacity, TimePoint now) : bucket_(Units(rate), Units(capacity), now) {}

bool TokenBucket::Take(TimePoint now) {
  std::lock_guard lock(mu_);
  return bucket_.TrySpend(static_cast<std::uint64_t>(kUnit), now);
}

double TokenBucket::Peek(TimePoint now) const {
  std::lock_guard lock(mu_);
  return bucket_.Peek(now) / kUnit;
}

}  // namespace vorn::stun
