// Per-operation deadlines for the relay's streams: a timer that cancels
// just the one asynchronous operation it bounds (per-operation
// cancellation), so a pending read and a pending write do not disturb each
// other. Used on the connection's event loop only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "asio/asio.h"
#include "relay/transport/conn.h"

namespace vorn::relay::detail {

// Bounds one asynchronous socket operation by a deadline. The deadline's
// timer cancels just that operation (per-operation cancellation), so a
// pending read and a pending write do not disturb each other.
class DeadlineOp {
 public:
  // Starts the timer (made on first use, so a connection that never sets a
  // deadline never holds one); false (with `timed_out`) when the deadline
  // has passed.
  bool Arm(const asio::any_io_executor& ex, std::shared_ptr<void> owner, Conn::Clock::time_point deadline,
           bool& timed_out) {
    timed_out = false;
    fired_ = false;
    if (Conn::Clock::now() >= deadline) {
      timed_out = true;
      return false;
    }
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ex);
    if (!cancel_) cancel_ = std::make_unique<asio::cancellation_signal>();
    std::uint64_t seq = ++seq_;
    timer_->expires_at(deadline);
    timer_->async_wait([this, owner = std::move(owner), seq](const boost::system::error_code& tec) {
      if (tec || seq != seq_) return;
      fired_ = true;
      if (cancel_) cancel_->emit(asio::cancellation_type::terminal);
    });
    return true;
  }
  // Stops the timer after the operation completed with `ec`.
  // Both are released again, so a connection between bounded operations
  // (an idle registered client) holds neither.
  void Disarm(const boost::system::error_code& ec, bool& timed_out) {
    ++seq_;
    timer_.reset();
    cancel_.reset();
    if (fired_ && ec) timed_out = true;
  }
  asio::cancellation_slot slot() { return cancel_->slot(); }

 private:
  // Held only while an operation is bounded: out of line, so a connection
  // between bounded operations pays a pointer for each.
  std::unique_ptr<asio::steady_timer> timer_;
  std::unique_ptr<asio::cancellation_signal> cancel_;
  std::uint64_t seq_ = 0;
  bool fired_ = false;
};

// Runs `op(token)` under a set `deadline` with d's timer; `timed_out` tells
// whether the deadline ended it (or had passed before it started).
template <typename Op>
auto BoundedByTimer(DeadlineOp& d, asio::any_io_executor ex, std::shared_ptr<void> owner,
                    Conn::Clock::time_point deadline, boost::system::error_code& ec, bool& timed_out, Op op)
    -> decltype(op(asio::redirect_error(asio::use_awaitable, ec))) {
  using R = typename decltype(op(asio::redirect_error(asio::use_awaitable, ec)))::value_type;
  if (!d.Arm(ex, std::move(owner), deadline, timed_out)) {
    ec = asio::error::timed_out;
    if constexpr (std::is_void_v<R>) co_return;
    else co_return R{};
  }
  if constexpr (std::is_void_v<R>) {
    co_await op(asio::bind_cancellation_slot(d.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    d.Disarm(ec, timed_out);
  } else {
    R r = co_await op(asio::bind_cancellation_slot(d.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    d.Disarm(ec, timed_out);
    co_return r;
  }
}

// Runs `op(token)` on `conn` under `deadline` (none when zero); `timed_out`
// tells whether the deadline ended it. Without a deadline this is `op`
// itself: no timer, no reference to the connection and no coroutine frame of
// its own while the operation waits (an idle connection waits this way).
template <typename Op>
auto Bounded(DeadlineOp& d, Conn& conn, Conn::Clock::time_point deadline, boost::system::error_code& ec,
             bool& timed_out, Op op) -> decltype(op(asio::redirect_error(asio::use_awaitable, ec))) {
  timed_out = false;
  if (deadline == Conn::Clock::time_point{}) return op(asio::redirect_error(asio::use_awaitable, ec));
  return BoundedByTimer(d, conn.executor(), conn.shared_from_this(), deadline, ec, timed_out, std::move(op));
}

}  // namespace vorn::relay::detail
