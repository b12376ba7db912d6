// The one helper every metric declaration uses: options with a name and a
// help text and nothing else. Pure; no state.
#pragma once

#include <string>
#include <utility>

#include "metrics/registry.h"

namespace vorn::metrics {

inline Opts NamedOpts(std::string name, std::string help) {
  Opts o;
  o.name = std::move(name);
  o.help = std::move(help);
  return o;
}

}  // namespace vorn::metrics
