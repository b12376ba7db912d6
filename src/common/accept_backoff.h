// The back-off of an accept loop that rides out transient resource
// exhaustion (out of descriptors, buffers or memory). Both accept loops of
// the process, the relay's and the metrics endpoint's, keep one of these:
// the delay doubles from 5 ms to 1 s within an episode (a run of retried
// errors between two successful accepts), retry lines are written at most
// once every 30 s, and an episode that logged a retry line ends with a
// recovery line. Which errors are transient is TransientResourceReason
// (common/error.h). The caller writes the lines; this only decides.
//
// Not thread-safe: owned by the one task that runs its accept loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vorn {

inline constexpr auto kAcceptBackoffInitial = std::chrono::milliseconds(5);
inline constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);
inline constexpr auto kAcceptLogInterval = std::chrono::seconds(30);

// 5 ms for a delay of 0 (or less), else twice the delay, capped at 1 s.
std::chrono::nanoseconds NextAcceptRetryDelay(std::chrono::nanoseconds delay);

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  struct Retry {
    std::chrono::nanoseconds delay;  // how long to wait before accepting again
    std::int64_t retries = 0;        // in this episode, this one included
    bool log = false;                // write the retry line now
    Clock::duration elapsed{};       // since the episode began, whole seconds (halves up)
  };
  struct Recovery {
    std::int64_t retries = 0;
    Clock::duration elapsed{};  // whole seconds (halves up)
  };

  // A transient accept error at `now`.
  Retry OnError(Clock::time_point now);
  // A successful accept at `now`: the recovery to log when this ends an
  // episode that logged a retry line.
  std::optional<Recovery> OnSuccess(Clock::time_point now);

 private:
  std::chrono::nanoseconds delay_{0};
  std::int64_t retries_ = 0;
  bool logged_ = false;
  Clock::time_point episode_start_{};
  std::optional<Clock::time_point> last_line_;  // kept from one episode to the next
};

}  // namespace vorn
