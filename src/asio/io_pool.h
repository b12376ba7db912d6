// The relay's event loops: one io_context per core, each run by one thread.
// A connection lives on one context for its whole life, so its handler,
// writer and timers never run concurrently with each other and need no
// strand. Work for another connection is handed over with asio::post to
// that connection's context.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "asio/asio.h"
#include "common/error.h"

namespace vorn {

// Runs `ctx` until it stops. An exception that escapes a handler is logged
// ("vorn: event loop: task ended by an exception: <what>; loop continues")
// and the loop goes on, so a loop never stops without a logged reason. A
// coroutine task's exception never reaches here: Asio hands it to the
// task's completion handler, which StartTask (asio/task.h) provides.
void RunLoop(asio::io_context& ctx);

// The cores this process may run on: the CPUs of its affinity mask (set by
// taskset, a cpuset or a container's CPU list), else every core the machine
// has; at least 1. Any thread.
unsigned UsableCores();

// The time slice an event-loop thread asks the kernel's scheduler for.
//
// A loop thread sleeps in epoll most of the time and, woken by a packet,
// has a few microseconds of work for it. With the scheduler's default
// slice (milliseconds) a thread woken on a core where a busy thread runs
// (a compiler, a bulk sender in the same machine) may wait until that
// thread's slice ends before it runs; a short slice lets it run at once
// (Linux 6.12 and later let a task with a shorter slice preempt). Its
// share of the CPU stays what it was: the slice sets how soon a thread
// runs, not how much it runs.
inline constexpr std::chrono::microseconds kLoopSlice{100};

// Asks the scheduler to give the calling thread time slices of `slice`
// (the kernel accepts 100 us to 100 ms), keeping its scheduling policy and
// nice value; a thread under another policy than SCHED_OTHER or
// SCHED_BATCH (real-time, SCHED_IDLE) is left alone. Returns why the request
// was not made or not taken ("sched_setattr: Operation not permitted" under
// a system call filter, "scheduling policy N is not SCHED_OTHER or
// SCHED_BATCH"); older kernels may take it and ignore the slice, which
// changes nothing else. Any thread, for itself.
[[nodiscard]] Error RequestTimeSlice(std::chrono::microseconds slice);

// The time slice the scheduler holds for the calling thread, when the
// kernel reports one (Linux 6.12 and later).
std::optional<std::chrono::nanoseconds> CurrentTimeSlice();

class IoPool {
 public:
  // `threads` == 0 means one per core this process may run on (its CPU
  // affinity mask).
  explicit IoPool(unsigned threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts the threads, each asking for kLoopSlice (RequestTimeSlice; the
  // first refusal is logged once for the process) and
  // then running one context with RunLoop; the
  // contexts keep running (with work guards) until Stop(). Throws
  // std::system_error when a thread cannot be created (start-up only).
  void Start();
  // Stops every context and joins the threads.
  void Stop();

  std::size_t size() const { return contexts_.size(); }
  asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  // The next context in round-robin order, for a new connection.
  asio::io_context& Next();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace vorn
