/*
 * Tracks one run of accept failures: an error advances the delay and the count, a success resets
 * both, and the time of the last logged line outlives the reset, so the log interval also spans
 * episodes.
 */
#include "common/accept_backoff.h"

#include "common/format.h"

namespace vorn {

std::chrono::nanoseconds NextAcceptRetryDelay(std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) return kAcceptBackoffInitial;
  // 640 ms doubles to 1280 ms, over the cap, so 1 s follows.
  auto next = delay * 2;
  if (next >= kAcceptBackoffMax) return kAcceptBackoffMax;
  return next;
}

AcceptBackoff::Retry AcceptBackoff::OnError(Clock::time_point now) {
  delay_ = NextAcceptRetryDelay(delay_);
  // The count is still 0 only on an episode's first error, so this must come before the increment
  // below.
  if (retries_ == 0) episode_start_ = now;
  Retry r;
  r.log = !last_line_ || now - *last_line_ >= kAcceptLogInterval;
  r.retries = ++retries_;
  r.delay = delay_;
  r.elapsed = RoundDuration(now - episode_start_, std::chrono::seconds(1));
  if (r.log) {
    logged_ = true;
    last_line_ = now;
  }
  return r;
}

std::optional<AcceptBackoff::Recovery> AcceptBackoff::OnSuccess(Clock::time_point now) {
  std::optional<Recovery> out;
  if (retries_ > 0 && logged_) {
    out = Recovery{retries_, RoundDuration(now - episode_start_, std::chrono::seconds(1))};
  }
  retries_ = 0;
  logged_ = false;
  delay_ = std::chrono::nanoseconds::zero();
  return out;
}

}  // namespace vorn
