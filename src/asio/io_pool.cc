#include "asio/io_pool.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/error.h"
#include "common/log.h"

namespace vorn {

namespace {

// The kernel's sched_attr (sched_setattr(2)), which the C library of this
// platform does not declare.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;  // the time slice, for SCHED_OTHER and SCHED_BATCH
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};
constexpr std::uint64_t kFlagResetOnFork = 0x01;

// "<call>: <errno text>", keeping the code.
Error SyscallError(std::string_view call) {
  std::error_code code(errno, std::system_category());
  return Error::Wrap(call, Error::FromCode(code));
}

std::optional<SchedAttr> GetAttr() {
  SchedAttr a;
  std::memset(&a, 0, sizeof a);
  if (::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0) return std::nullopt;
  return a;
}

}  // namespace

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Error RequestTimeSlice(std::chrono::microseconds slice) {
  SchedAttr a;
  std::memset(&a, 0, sizeof a);
  if (::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0) return SyscallError("sched_getattr");
  if (a.sched_policy != SCHED_OTHER && a.sched_policy != SCHED_BATCH) {
    return Error::New(fmt::format("scheduling policy {} is not SCHED_OTHER or SCHED_BATCH", a.sched_policy));
  }
  // Policy and nice value as they are (an operator's nice stays); only the
  // slice changes.
  a.size = sizeof a;
  a.sched_flags &= kFlagResetOnFork;
  a.sched_runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  if (::syscall(SYS_sched_setattr, 0, &a, 0) != 0) return SyscallError("sched_setattr");
  return Error();
}

std::optional<std::chrono::nanoseconds> CurrentTimeSlice() {
  auto a = GetAttr();
  if (!a || a->sched_runtime == 0) return std::nullopt;
  return std::chrono::nanoseconds(a->sched_runtime);
}

void RunLoop(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      // A task let an exception escape: that task is gone, the loop and
      // every other task on it go on.
      Error err = FromException(std::current_exception());
      log::Printf("vorn: event loop: task ended by an exception: {}; loop continues", err.message());
    }
  }
}

IoPool::IoPool(unsigned threads) {
  if (threads == 0) threads = UsableCores();
  for (unsigned i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

IoPool::~IoPool() { Stop(); }

void IoPool::Start() {
  for (auto& c : contexts_) guards_.emplace_back(c->get_executor());
  for (auto& c : contexts_)
    threads_.emplace_back([ctx = c.get()] {
      if (Error e = RequestTimeSlice(kLoopSlice)) {
        // Once for the process: every loop meets the same refusal.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
          log::Printf("vorn: event loops run with the scheduler's default time slice: {}", e.message());
        }
      }
      RunLoop(*ctx);
    });
}

void IoPool::Stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace vorn
