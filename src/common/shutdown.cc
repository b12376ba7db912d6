/*
 * Runs registered callbacks once at cancellation, or immediately for those registered later.
 */
#include "common/shutdown.h"

namespace vorn {

void ShutdownContext::Cancel() {
  std::map<std::uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    done_.store(true, std::memory_order_release);
    run.swap(callbacks_);
  }
  // The lock is released by now, so a callback may call OnCancel or Remove itself. Ids rise, so
  // callbacks run in order of registration.
  for (auto& [id, fn] : run) fn();
}

std::uint64_t ShutdownContext::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      std::uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so 0 matches no callback in Remove.
  return 0;
}

void ShutdownContext::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace vorn
