#include "asio/task.h"

#include <chrono>

#include "common/log.h"
#include "common/log_throttle.h"

namespace vorn::detail {

Error ReportTaskException(const char* name, std::exception_ptr e, bool bulk) noexcept {
  Error err;
  try {
    err = FromException(e);
    if (!bulk) {
      log::Printf("vorn: task {} ended by an exception: {}", name, err.message());
    } else {
      static log::Throttle throttle(std::chrono::seconds(10), 10);
      log::Throttle::Decision d = throttle.Allow();
      if (d.allowed) {
        log::Printf("vorn: task {} ended by an exception: {}{}", name, err.message(), log::MoreSuffix(d.suppressed));
      }
    }
  } catch (...) {
    // Out of memory for the line itself: the failure action still runs.
  }
  return err;
}

}  // namespace vorn::detail
