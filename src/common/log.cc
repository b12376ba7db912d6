/*
 * Passes log lines from the calling threads to one detached writer thread through a bounded queue.
 * A call stamps its line and, under one mutex, queues it or counts it as dropped. The writer takes
 * the whole queue, releases the mutex and only then writes. Running numbers of lines queued and
 * written let a flush wait for the lines before it. With a sink set, or when the thread cannot
 * start, the caller delivers the line itself.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>

namespace vorn::log {

namespace {

// Resumes after short writes and interrupted calls; on any other error the rest of the text is
// given up.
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

// The queue and its one writer. Never destroyed: the writer thread may still
// be running while the process exits.
class Logger {
 public:
  void Print(std::string line) {
    std::unique_lock lock(mu_);
    // The sink runs with mu_ held, so it must not log or flush: the mutex is not recursive.
    if (sink_) {
      sink_(line);
      return;
    }
    if (!StartLocked()) {
      // No logging thread: write in the caller, the old way.
      WriteAll(fd_, line);
      return;
    }
    // Reaching either limit refuses the new line; lines already queued stay, in their order.
    if (queue_.size() >= max_lines_ || queued_bytes_ + line.size() > kQueueBytes) {
      ++dropped_;
      return;
    }
    queued_bytes_ += line.size();
    // Lines dropped before this one are reported just before it.
    queue_.push_back(Entry{std::move(line), dropped_});
    dropped_ = 0;
    ++queued_seq_;
    work_.notify_one();
  }

  bool Flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    if (!thread_started_) return true;
    // Lines queued after this point do not raise the target.
    const std::uint64_t target = queued_seq_;
    return done_.wait_for(lock, bound, [&] { return written_seq_ >= target && dropped_ == 0; });
  }

  void SetSink(Sink sink) {
    FlushForever();
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
  }

  void SetOutput(int fd, std::size_t lines) {
    FlushForever();
    std::lock_guard lock(mu_);
    fd_ = fd;
    max_lines_ = lines;
  }

 private:
  void FlushForever() {
    std::unique_lock lock(mu_);
    if (!thread_started_) return;
    const std::uint64_t target = queued_seq_;
    done_.wait(lock, [&] { return written_seq_ >= target && dropped_ == 0; });
  }

  // Expects mu_ to be held. The new thread blocks on that mutex until the caller lets go, so it
  // cannot look at the queue too early. A failed start is remembered and not tried again.
  bool StartLocked() {
    if (thread_started_) return true;
    if (thread_failed_) return false;
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error&) {
      thread_failed_ = true;
      return false;
    }
    thread_started_ = true;
    // Lines still queued at a normal exit are written out first.
    std::atexit([] { log::Flush(); });
    return true;
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0; });
      std::deque<Entry> batch;
      // Taking everything at once leaves the queue empty, so callers have the full limits again
      // while this batch is written.
      batch.swap(queue_);
      // Dropped after every line of the batch.
      const std::uint64_t dropped = dropped_;
      const std::uint64_t seq = queued_seq_;
      // Copied while the lock is held, since SetOutput may change it during the write.
      const int fd = fd_;
      dropped_ = 0;
      queued_bytes_ = 0;
      lock.unlock();
      std::string out;
      auto append = [&](const std::string& l) {
        // Whole lines, several to a write where they fit in one buffer.
        if (out.size() + l.size() > 64 * 1024) {
          // A line longer than the limit still goes out whole: it joins the emptied buffer and is
          // written before the next line is added.
          WriteAll(fd, out);
          out.clear();
        }
        out += l;
      };
      for (const Entry& e : batch) {
        if (e.dropped_before > 0) append(DropReport(e.dropped_before));
        append(e.line);
      }
      if (dropped > 0) append(DropReport(dropped));
      WriteAll(fd, out);
      lock.lock();
      // Advanced only after the write, with the mutex held again, so a flush does not count lines
      // that are still in the buffer.
      written_seq_ = seq;
      done_.notify_all();
    }
  }

  struct Entry {
    std::string line;
    std::uint64_t dropped_before = 0;
  };

  // The stamp is the time of writing the report, not of the drops.
  static std::string DropReport(std::uint64_t n) {
    return Timestamp() + fmt::format("vorn: log: {} lines dropped (standard error could not keep up)\n", n);
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t max_lines_ = kQueueLines;
  std::uint64_t dropped_ = 0;
  std::uint64_t queued_seq_ = 0;   // lines queued so far
  std::uint64_t written_seq_ = 0;  // of those, written out
  bool thread_started_ = false;
  bool thread_failed_ = false;
  int fd_ = 2;
  Sink sink_;
};

Logger& TheLogger() {
  static Logger* logger = new Logger();
  return *logger;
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
  // The stamp is already in the line, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  TheLogger().Print(std::move(line));
}

bool Flush(std::chrono::milliseconds bound) { return TheLogger().Flush(bound); }

void SetSink(Sink sink) { TheLogger().SetSink(std::move(sink)); }

void SetOutputForTest(int fd, std::size_t lines) { TheLogger().SetOutput(fd, lines); }

}  // namespace vorn::log
