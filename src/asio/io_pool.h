// The relay's event loops: one io_context per core, each run by one thread.
// A connection lives on one context for its whole life, so its handler,
// writer and timers never run concurrently with each other and need no
// strand. Work for another connection is handed over with asio::post to
// that connection's context.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "asio/asio.h"

namespace vorn {

// Runs `ctx` until it stops. An exception that escapes a handler is logged
// ("vorn: event loop: task ended by an exception: <what>; loop continues")
// and the loop goes on, so a loop never stops without a logged reason. A
// coroutine task's exception never reaches here: Asio hands it to the
// task's completion handler, which StartTask (asio/task.h) provides.
void RunLoop(asio::io_context& ctx);

class IoPool {
 public:
  // `threads` == 0 means one per core this process may run on (its CPU
  // affinity mask).
  explicit IoPool(unsigned threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts the threads, each running one context with RunLoop; the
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
