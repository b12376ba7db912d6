#pragma once

#include <string_view>

namespace vorn {

// The program's version, printed when the relay starts listening.
inline constexpr std::string_view kVersion = "v1.36.0";

}  // namespace vorn
