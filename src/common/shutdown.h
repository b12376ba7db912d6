// The process-wide shutdown context: a cancellation token shared by the
// accept loop, every connection handler, the STUN responder and the metrics
// endpoint. Cancel() is idempotent and thread-safe; callbacks registered with
// OnCancel run once, on the thread that cancels (or at once, on the
// registering thread, when the context is already cancelled). Callbacks must
// not block; they typically post work to an executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace vorn {

class ShutdownContext {
 public:
  ShutdownContext() = default;
  ShutdownContext(const ShutdownContext&) = delete;
  ShutdownContext& operator=(const ShutdownContext&) = delete;

  bool Done() const { return done_.load(std::memory_order_acquire); }

  // Cancels the context and runs every registered callback once.
  void Cancel();

  // Registers `fn` to run at cancellation; returns an id for Remove.
  std::uint64_t OnCancel(std::function<void()> fn);
  // Unregisters a callback that has not run yet; harmless otherwise.
  void Remove(std::uint64_t id);

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace vorn
