// A per-key limiter for log lines about events that clients can cause in
// bulk: at most one line per key per interval, each reporting how many lines
// were suppressed since the previous one. Thread-safe; the lock is held only
// for the map operations of one Allow call.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vorn::relay {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Decision {
    std::int64_t suppressed = 0;
    bool allowed = false;
  };

  // Whether a line for `key` may be written now, and how many were refused
  // since the last allowed one. An elapsed time equal to the interval is
  // allowed; the first call for a key is allowed with a count of 0.
  Decision Allow(const std::string& key, Clock::duration interval) { return AllowAt(key, interval, Clock::now()); }
  Decision AllowAt(const std::string& key, Clock::duration interval, Clock::time_point now);

 private:
  struct Maps {
    std::map<std::string, Clock::time_point> last_allowed;
    std::map<std::string, std::int64_t> suppressed_count;
  };
  std::mutex mu_;
  std::unique_ptr<Maps> maps_;  // created on the first call
};

// The two process-wide instances.
LogThrottle& RegisterLogThrottle();
LogThrottle& PopRejectThrottle();

}  // namespace vorn::relay
