/*
 * Holds the process's single Readiness record, built on the first call.
 */
#include "vorn/health.h"

namespace vorn::app {

Readiness& ProcessReadiness() {
  static Readiness readiness;
  return readiness;
}

}  // namespace vorn::app
