// The process logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, with no level and no
// prefix.
//
// Print never waits for standard error: it stamps the line and hands it to
// a bounded queue that one logging thread writes out, whole lines in the
// order they were queued, so lines from concurrent threads never interleave
// and a slow reader of standard error never stalls an event loop. When the
// queue is full (at most kQueueLines lines or kQueueBytes bytes) the line is
// dropped and counted, and the count is written where the lines would have
// been, just before the next line that is written:
// "vorn: log: <n> lines dropped (standard error could not keep up)". Where
// the logging thread cannot be started, lines are written at once by the
// caller, as a last resort.
//
// Flush waits until every line queued before it has been written; the
// program calls it before it exits (and at normal exit it runs by itself).
// Thread-safe.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn::log {

inline constexpr std::size_t kQueueLines = 4096;
inline constexpr std::size_t kQueueBytes = 1 << 20;

// Queues one line; a newline is added when the message lacks one.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Waits until every line queued so far has been written, at most `bound`
// (a reader of standard error that never reads must not hold the process).
// True when everything was written.
bool Flush(std::chrono::milliseconds bound = std::chrono::seconds(10));

// Formats the line prefix "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string Timestamp();

// Replaces where whole lines go. The sink receives the complete line with
// its timestamp and newline on the calling thread, under the logger's lock,
// bypassing the queue (whatever is still queued is written first). Pass
// nullptr to go back to the queue. For tests.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

// Points the logging thread at `fd` instead of standard error, with a queue
// of `lines` lines, after writing out what is queued. For tests of the
// queue; the caller keeps `fd` open while lines may be written.
void SetOutputForTest(int fd, std::size_t lines = kQueueLines);

}  // namespace vorn::log
