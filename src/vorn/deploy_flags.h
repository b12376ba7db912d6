// The settings a fleet is deployed, upgraded and sized with: the drain
// period at shutdown ("drain-period", env VORN_DRAIN_PERIOD) and the number
// of event loops ("event-loops", env VORN_EVENT_LOOPS).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "vorn/flags.h"

namespace vorn::app {

// The most event loops the relay starts.
inline constexpr std::uint64_t kMaxEventLoops = 1024;

struct DeployFlags {
  std::chrono::nanoseconds* drain_period;
  std::uint64_t* event_loops;  // 0: from the CPUs (event_loops.h)
  // An unparsable environment value, reported by CheckDeployFlags unless
  // the command line sets the flag.
  std::string drain_env_error;
  std::string loops_env_error;
};
// Defines "drain-period" and "event-loops", reading their variables now.
DeployFlags DefineDeployFlags(FlagSet& flags);
// After parsing: the environment errors ("VORN_DRAIN_PERIOD: invalid
// duration ...", "VORN_EVENT_LOOPS: invalid number ...") and "--event-loops:
// N is above 1024".
[[nodiscard]] Error CheckDeployFlags(const DeployFlags& d, const FlagSet& flags);

}  // namespace vorn::app
