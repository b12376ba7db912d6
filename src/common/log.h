// The process logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, with no level and no
// prefix. Lines are written whole with one write call under a lock, so
// lines from concurrent threads never interleave. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace vorn::log {

// Writes one line; a newline is added when the message lacks one.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Formats the line prefix "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string Timestamp();

// Replaces where whole lines go (the default writes to file descriptor 2).
// The sink receives the complete line with its timestamp and newline, under
// the logger's lock. Pass nullptr to restore the default. For tests.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

}  // namespace vorn::log
