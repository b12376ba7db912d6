#include "relay/admission/read_pacer.h"

#include <algorithm>

#include "relay/admission/admission.h"

namespace vorn::relay {

awaitable<void> ReadPacer::Pause(asio::any_io_executor ex, std::function<bool()> stop) {
  auto start = Clock::now();
  auto owed = Owed(start);
  if (owed == Clock::duration::zero()) co_return;
  const AdmissionMetrics& m = Admission::Metrics();
  m.rate_paused.Inc();
  asio::steady_timer timer(ex);
  auto now = start;
  while (owed > Clock::duration::zero() && !stop()) {
    timer.expires_after(std::min<Clock::duration>(owed, kSlice));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    now = Clock::now();
    owed = Owed(now);
  }
  m.AddPausedTime(now - start);
}

}  // namespace vorn::relay
