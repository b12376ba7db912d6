#pragma once

#include <string_view>

namespace vorn {

// The program's version, printed when the relay starts listening. This is
// the project's one version source: CMakeLists.txt reads it for the
// package and the manual pages.
inline constexpr std::string_view kVersion = "v1.36.0";

}  // namespace vorn
