// Text forms used in log lines and error messages. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

// Compact duration: "0s", "5ms", "640ms", "1.5s", "1m30s", "1m0s", "2h0m0s";
// below one millisecond "µs" or "ns". Negative durations get a leading '-'.
std::string FormatDuration(std::chrono::nanoseconds d);

// Rounds to a multiple of `m`, halves away from zero.
std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

// A text in double quotes with '"' and '\' escaped and control or
// non-printable characters written as backslash escapes (\n, \t, \x00,
// \u0085, ...). Invalid UTF-8 bytes are written as \xNN.
std::string Quote(std::string_view s);

// Bytes as lowercase hexadecimal digits without separators.
std::string HexBytes(std::span<const std::uint8_t> bytes);

// "0x" and lowercase hexadecimal digits without leading zeros ("0x0", "0xff").
std::string HexInt(std::uint64_t v);

}  // namespace vorn
