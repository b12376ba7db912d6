// Test support: deadlines that stretch on a slow or busy machine. Every
// bound a test waits for (an event to arrive, a process to start or end)
// is multiplied by VORN_TEST_TIME_SCALE from the test's environment, a
// number >= 1 (default 1), read once. Intervals whose length is the thing a
// test checks (a setting's bound, a deadline that must pass) are not scaled
// by this; tests that need them longer on a busy machine scale both the
// setting and their waits together. Thread-safe.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

namespace vorn::testing {

inline double TimeScale() {
  static const double scale = [] {
    const char* v = std::getenv("VORN_TEST_TIME_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    double s = std::strtod(v, &end);
    return end && *end == '\0' && s >= 1.0 ? s : 1.0;
  }();
  return scale;
}

// `d` stretched by TimeScale().
template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::chrono::duration<double, std::milli>(d).count() * TimeScale()));
}

}  // namespace vorn::testing
