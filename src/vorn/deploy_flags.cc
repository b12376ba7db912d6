/*
 * Takes the defaults of two flags from the environment and checks the result after parsing.
 * Defining the flags reports no failure itself: a bad variable leaves the default at 0 and its
 * message in the struct. CheckDeployFlags returns that message unless the command line set the
 * flag, so it must run after parsing.
 */
#include "vorn/deploy_flags.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "common/format.h"

namespace vorn::app {

DeployFlags DefineDeployFlags(FlagSet& flags) {
  DeployFlags d;
  std::chrono::nanoseconds drain{0};
  if (const char* env = std::getenv("VORN_DRAIN_PERIOD"); env != nullptr && *env != '\0') {
    if (auto parsed = ParseDuration(env)) {
      drain = *parsed;
    } else {
      d.drain_env_error = "VORN_DRAIN_PERIOD: invalid duration " + Quote(env);
    }
  }
  std::uint64_t loops = 0;
  if (const char* env = std::getenv("VORN_EVENT_LOOPS"); env != nullptr && *env != '\0') {
    std::string_view text(env);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), loops);
    // Parsing stops at the first character that is not a digit, so "8x" gives 8 without an error
    // code; the end check refuses it, and the reset drops that 8.
    if (ec != std::errc() || end != text.data() + text.size()) {
      loops = 0;
      d.loops_env_error = "VORN_EVENT_LOOPS: invalid number " + Quote(text);
    }
  }
  d.drain_period = flags.Duration(
      "drain-period", drain,
      "on SIGTERM or SIGINT, stop accepting, answer /readyz with 503 and close the registered clients spread over "
      "this time before stopping (e.g. 10s; a second signal ends it at once; 0 stops at once); env "
      "VORN_DRAIN_PERIOD");
  d.event_loops = flags.Uint("event-loops", loops,
                             "event loops (threads serving clients); 0 means one per CPU of the affinity mask, at "
                             "most the cgroup CPU quota rounded up; env VORN_EVENT_LOOPS");
  return d;
}

Error CheckDeployFlags(const DeployFlags& d, const FlagSet& flags) {
  if (!d.drain_env_error.empty() && !flags.WasSet("drain-period")) return Error::New(d.drain_env_error);
  if (!d.loops_env_error.empty() && !flags.WasSet("event-loops")) return Error::New(d.loops_env_error);
  // Applies to a value from the environment too, though the message names the flag: 1024 passes,
  // 1025 does not.
  if (*d.event_loops > kMaxEventLoops) {
    return Error::New(fmt::format("--event-loops: {} is above {}", *d.event_loops, kMaxEventLoops));
  }
  return Error();
}

}  // namespace vorn::app
