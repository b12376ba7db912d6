#include "asio/io_pool.h"

#include <sched.h>

#include "common/error.h"
#include "common/log.h"

namespace vorn {

namespace {

// The cores this process may run on: its CPU affinity mask (set by taskset,
// a cpuset or a container's CPU list), else every core the machine has.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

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
  for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { RunLoop(*ctx); });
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
