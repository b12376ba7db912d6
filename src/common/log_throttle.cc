/*
 * Decides which repeated log lines may pass, with one window per kind under a single lock, and
 * words the count of those held back.
 */
#include "common/log_throttle.h"

#include <fmt/format.h>

namespace vorn::log {

Throttle::Decision Throttle::AllowAt(Clock::time_point now, std::string_view kind) {
  std::lock_guard lock(mu_);
  Window* w = &plain_;
  if (!kind.empty()) {
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Window{}).first;
    w = &it->second;
  }
  // A new window renews the allowance but keeps the suppressed count: with a burst of 1 and an
  // interval of 1 s, lines at 0, 0.2 and 0.4 s let one pass, and the line at 1.0 s passes
  // reporting 2.
  if (!w->open || now - w->start >= interval_) {
    w->open = true;
    w->start = now;
    w->allowed = 0;
  }
  if (w->allowed >= burst_) {
    ++w->suppressed;
    return {};
  }
  ++w->allowed;
  Decision d{true, w->suppressed};
  w->suppressed = 0;
  return d;
}

std::string MoreSuffix(std::int64_t suppressed, More more) {
  if (more.see.empty()) {
    if (suppressed <= 0) return {};
    return fmt::format(" (+{} more{} since the last line)", suppressed, more.of_this_kind ? " of this kind" : "");
  }
  return fmt::format(" (+{} more{} since the last line; see {})", suppressed, more.of_this_kind ? " of this kind" : "",
                     more.see);
}

}  // namespace vorn::log
