#include "common/log_throttle.h"

namespace vorn {

LogThrottle::Decision LogThrottle::AllowAt(const std::string& key, Clock::duration interval, Clock::time_point now,
                                           std::int64_t burst) {
  std::lock_guard lock(mu_);
  if (!maps_) maps_ = std::make_unique<Maps>();
  auto it = maps_->last_allowed.find(key);
  bool in_window = it != maps_->last_allowed.end() && now - it->second < interval;
  if (in_window) {
    std::int64_t& used = maps_->allowed_count[key];
    if (used >= burst) {
      ++maps_->suppressed_count[key];
      return {0, false};
    }
    ++used;
  } else {
    maps_->last_allowed[key] = now;
    maps_->allowed_count[key] = 1;
  }
  std::int64_t n = 0;
  if (auto s = maps_->suppressed_count.find(key); s != maps_->suppressed_count.end()) {
    n = s->second;
    s->second = 0;
  }
  return {n, true};
}

}  // namespace vorn
