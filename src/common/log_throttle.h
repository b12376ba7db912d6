// The one throttle for log lines about events that remote peers can cause in
// bulk, and the one builder of the "(+N more ...)" part those lines carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn::log {

// Burst-then-throttle, per kind of line: up to `burst` lines of a kind are
// allowed in each window of `interval` (a window opens with the first line
// after the previous one ran out: an elapsed time equal to the interval
// opens the next); the rest are refused and counted, and the next allowed
// line of the kind reports how many with MoreSuffix. Lines of one throttle
// without a kind share one window. The matching counter, if any, counts
// every occurrence, allowed or not.
//
// Kinds are the caller's own small fixed set (reasons, never text a peer
// chooses): each keeps its window for the life of the throttle. Allowing a
// line without a kind never allocates.
// Thread-safe; the lock is held only for one decision.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Decision {
    bool allowed = false;
    std::int64_t suppressed = 0;  // lines of the kind refused since its last allowed one
  };

  explicit Throttle(Clock::duration interval, std::int64_t burst = 1) : interval_(interval), burst_(burst) {}
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  Decision Allow(std::string_view kind = {}) { return AllowAt(Clock::now(), kind); }
  Decision AllowAt(Clock::time_point now, std::string_view kind = {});

 private:
  struct Window {
    bool open = false;
    Clock::time_point start{};
    std::int64_t allowed = 0;     // lines allowed in the current window
    std::int64_t suppressed = 0;  // refused since the last allowed line
  };
  const Clock::duration interval_;
  const std::int64_t burst_;
  std::mutex mu_;
  Window plain_;                                    // lines without a kind
  std::map<std::string, Window, std::less<>> kinds_;
};

// How a line's "(+N more ...)" part reads.
struct More {
  // "(+N more of this kind since the last line ...)": the throttle counts
  // per kind.
  bool of_this_kind = false;
  // The counter that counts every occurrence, named as "; see <counter>"
  // inside the parentheses.
  std::string_view see;
};

// " (+<n> more since the last line)", " (+<n> more of this kind since the
// last line; see <counter>)" and so on. A line that names its counter
// always carries the count, +0 too; one that names none carries it only
// for n > 0 (empty for 0), so the first lines of a burst read exactly as
// unthrottled ones.
std::string MoreSuffix(std::int64_t suppressed, More more = {});

}  // namespace vorn::log
