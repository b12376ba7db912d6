// Starting tasks: an exception that escapes a task is logged with the
// task's name and runs the task's failure action, instead of vanishing.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "asio/io_pool.h"
#include "asio/task.h"
#include "support/relay_harness.h"

namespace vorn::testing {
namespace {

awaitable<void> Throws(std::exception_ptr e) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  std::rethrow_exception(e);
}

awaitable<void> Ends(std::atomic<int>& ended) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ++ended;
}

TEST(StartTask, AnEscapedExceptionIsLoggedWithTheNameAndRunsTheAction) {
  LogCapture logs;
  IoPool pool(1);
  pool.Start();
  auto ex = pool.context(0).get_executor();
  std::atomic<int> ended{0}, actions{0};
  std::promise<Error> failed;
  // A task that ends normally runs no action; the one after it, on the same
  // loop, fails, so its action comes after the first task's end.
  StartTask(ex, "calm", Ends(ended), [&](const Error&) { ++actions; });
  StartTask(ex, "probe", Throws(std::make_exception_ptr(std::bad_alloc())), [&](const Error& e) {
    ++actions;
    failed.set_value(e);
  });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  Error e = f.get();
  EXPECT_TRUE(e.HasCode(std::error_code(ENOMEM, std::system_category()))) << e.message();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(actions.load(), 1);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "vorn: task probe ended by an exception: out of memory\n");

  // Without an action only the line tells; the loop goes on. The exception
  // is made before the task starts and outlives the loop: the message
  // string inside std::runtime_error is reference-counted by the standard
  // library, out of ThreadSanitizer's sight, so a copy destroyed here while
  // the loop reads the exception would be reported as a race.
  const std::exception_ptr broken = std::make_exception_ptr(std::runtime_error("broken invariant"));
  StartTask(ex, "bare", Throws(broken));
  EXPECT_TRUE(logs.WaitFor("vorn: task bare ended by an exception: broken invariant"));
  std::promise<void> alive;
  asio::post(ex, [&] { alive.set_value(); });
  EXPECT_EQ(alive.get_future().wait_for(5s), std::future_status::ready);
  pool.Stop();
}

// Per-connection tasks are many: their lines are throttled, their actions
// all run.
TEST(StartTask, ConnectionTaskLinesAreThrottled) {
  LogCapture logs;
  IoPool pool(2);
  pool.Start();
  constexpr int kTasks = 25;
  std::atomic<int> actions{0};
  for (int i = 0; i < kTasks; ++i) {
    StartConnectionTask(pool.Next().get_executor(), "connection",
                        Throws(std::make_exception_ptr(std::bad_alloc())), [&](const Error&) { ++actions; });
  }
  ASSERT_TRUE(Eventually([&] { return actions.load() == kTasks; }));
  // Each line is written before its task's action runs.
  EXPECT_EQ(logs.Matching("vorn: task connection ended by an exception: out of memory").size(), 10u);
  pool.Stop();
}

// The loop threads ask the scheduler for short time slices, so that a loop
// woken by a packet runs soon on a core a busy thread holds; asking keeps
// the thread's nice value.
TEST(IoPool, LoopThreadsAskForShortTimeSlices) {
  std::optional<std::chrono::nanoseconds> kept;
  int nice_after = 0;
  std::thread([&] {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 3);
    if (!RequestTimeSlice(std::chrono::microseconds(200))) kept = CurrentTimeSlice();
    nice_after = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  }).join();
  if (kept != std::chrono::microseconds(200)) GTEST_SKIP() << "this kernel does not keep a requested time slice";
  EXPECT_EQ(nice_after, 3);

  IoPool pool(2);
  pool.Start();
  for (std::size_t i = 0; i < pool.size(); ++i) {
    std::promise<std::optional<std::chrono::nanoseconds>> slice;
    asio::post(pool.context(i), [&slice] { slice.set_value(CurrentTimeSlice()); });
    auto got = slice.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(got.get(), std::chrono::nanoseconds(kLoopSlice)) << "loop " << i;
  }
  pool.Stop();
}

}  // namespace
}  // namespace vorn::testing
