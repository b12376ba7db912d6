// Text forms used in log lines and error messages. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

// Compact duration: "0s", "5ms", "640ms", "1.5s", "1m30s", "1m0s", "2h0m0s";
// below one millisecond "µs" or "ns". Negative durations get a leading '-'.
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a duration written the way FormatDuration writes one: "0", or a
// sequence of decimal numbers (with an optional fraction) each followed by
// a unit, "ns", "us" (or "µs"), "ms", "s", "m" or "h": "30s", "1m30s",
// "1.5h", "250ms". No sign; nothing when the text is not such a duration
// or does not fit in 64-bit nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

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
