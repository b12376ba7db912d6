#include "stun/token_bucket.h"

#include <algorithm>

namespace vorn::stun {

TokenBucket::TokenBucket(double rate, double capacity, TimePoint now)
    : rate_(rate), capacity_(capacity), tokens_(capacity), last_(now) {}

double TokenBucket::TokensAtLocked(TimePoint now) const {
  // A clock that reads earlier than the last update adds nothing.
  if (now <= last_) return tokens_;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  return std::min(capacity_, tokens_ + rate_ * elapsed);
}

bool TokenBucket::Take(TimePoint now) {
  std::lock_guard lock(mu_);
  const double tokens = TokensAtLocked(now);
  if (tokens < 1) return false;
  tokens_ = tokens - 1;
  last_ = now;
  return true;
}

double TokenBucket::Peek(TimePoint now) const {
  std::lock_guard lock(mu_);
  return TokensAtLocked(now);
}

}  // namespace vorn::stun
