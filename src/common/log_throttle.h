// A per-key limiter for log lines about events that clients can cause in
// bulk: at most `burst` lines per key per interval (one by default), each
// reporting how many lines were suppressed since the previous one.
// Thread-safe; the lock is held only for the map operations of one Allow
// call.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vorn {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Decision {
    std::int64_t suppressed = 0;
    bool allowed = false;
  };

  // Whether a line for `key` may be written now, and how many were refused
  // since the last allowed one. The first call for a key is allowed with a
  // count of 0 and opens a window of `interval`; the first `burst` calls of
  // a window are allowed, later ones refused until the window has run out
  // (an elapsed time equal to the interval opens the next window).
  Decision Allow(const std::string& key, Clock::duration interval, std::int64_t burst = 1) {
    return AllowAt(key, interval, Clock::now(), burst);
  }
  Decision AllowAt(const std::string& key, Clock::duration interval, Clock::time_point now, std::int64_t burst = 1);

 private:
  struct Maps {
    // When the key's current window opened.
    std::map<std::string, Clock::time_point> last_allowed;
    std::map<std::string, std::int64_t> suppressed_count;
    // Lines allowed in the key's current window.
    std::map<std::string, std::int64_t> allowed_count;
  };
  std::mutex mu_;
  std::unique_ptr<Maps> maps_;  // created on the first call
};

}  // namespace vorn
