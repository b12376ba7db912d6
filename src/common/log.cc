#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace vorn::log {

namespace {
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Print(std::string_view message) {
  std::string line = Timestamp();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(Mu());
  if (CurrentSink()) {
    CurrentSink()(line);
  } else {
    WriteAll(2, line);
  }
}

void SetSink(Sink sink) {
  std::lock_guard lock(Mu());
  CurrentSink() = std::move(sink);
}

}  // namespace vorn::log
