/*
 * Implements a plain TCP connection as awaitable reads and writes, each with an optional deadline.
 * An operation with a deadline goes through Bounded, where a timer cancels it on expiry; one
 * without awaits the socket directly. Failures of either kind pass through Map, which turns socket
 * errors into the relay's own. The shut_ flag ties Close, Shutdown and ReleaseSocket to the reads
 * and writes: once it is set, TryRead refuses at once and later failures read as closed, unless a
 * deadline fired.
 */
#include "relay/conn.h"

#include <sys/socket.h>

#include <atomic>
#include <optional>

#include "asio/net.h"

namespace vorn::relay {

namespace {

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
    if (!timer_) timer_.emplace(ex);
    // Each arming gets its own number, so a timer completion already queued when its operation
    // ended is seen as stale: armed as 1, Disarm moves seq_ to 2, and the late handler holding 1
    // returns without cancelling the next operation.
    std::uint64_t seq = ++seq_;
    timer_->expires_at(deadline);
    // The handler uses this object, so owner keeps the enclosing connection alive until the
    // handler has run, also after a cancelled wait.
    timer_->async_wait([this, owner = std::move(owner), seq](const boost::system::error_code& tec) {
      if (tec || seq != seq_) return;
      fired_ = true;
      cancel_.emit(asio::cancellation_type::terminal);
    });
    return true;
  }
  // Stops the timer after the operation completed with `ec`.
  void Disarm(const boost::system::error_code& ec, bool& timed_out) {
    ++seq_;
    if (timer_) timer_->cancel();
    // An operation that succeeded just as the timer fired keeps its result; a timeout needs both
    // the expiry and an error.
    if (fired_ && ec) timed_out = true;
  }
  asio::cancellation_slot slot() { return cancel_.slot(); }

 private:
  std::optional<asio::steady_timer> timer_;
  asio::cancellation_signal cancel_;
  std::uint64_t seq_ = 0;
  bool fired_ = false;
};

// Runs `op(token)` under `deadline` (none when zero).
template <typename Op>
auto Bounded(DeadlineOp& d, const asio::any_io_executor& ex, std::shared_ptr<void> owner,
             Conn::Clock::time_point deadline,
             boost::system::error_code& ec, bool& timed_out, Op op) -> decltype(op(asio::redirect_error(asio::use_awaitable, ec))) {
  using R = typename decltype(op(asio::redirect_error(asio::use_awaitable, ec)))::value_type;
  timed_out = false;
  // When the deadline has already passed, op is never started. A zero deadline would count as
  // passed too, so callers test for it before coming here.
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

class TcpConn final : public Conn {
 public:
  explicit TcpConn(tcp::socket s) : sock_(std::move(s)), read_op_(), write_op_() {
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
    // TryRead depends on this: without it read_some would wait for data instead of reporting
    // would_block.
    sock_.non_blocking(true, ec);
    fd_ = sock_.native_handle();
  }

  awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t> buf) override {
    boost::system::error_code ec;
    bool timed_out = false;
    std::size_t n;
    auto buffer = asio::buffer(buf.data(), buf.size());
    if (read_deadline_ == Clock::time_point{}) {
      // No deadline: no timer and no extra coroutine frame while waiting.
      n = co_await sock_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      n = co_await Bounded(read_op_, sock_.get_executor(), shared_from_this(), read_deadline_, ec, timed_out,
                           [&](auto token) { return sock_.async_read_some(buffer, std::move(token)); });
    }
    if (!ec) co_return n;
    co_return std::unexpected(Map(ec, timed_out, "read"));
  }

  std::expected<std::size_t, Error> TryRead(std::span<std::uint8_t> buf) override {
    if (shut_.load(std::memory_order_acquire)) return std::unexpected(ErrClosed());
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    // Zero means no bytes are waiting now; the end of the stream comes back as an error instead,
    // so callers can tell the two apart.
    if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
    if (ec) return std::unexpected(Map(ec, false, "read"));
    return n;
  }

  awaitable<Error> WaitReadable() override {
    boost::system::error_code ec;
    bool timed_out = false;
    if (read_deadline_ == Clock::time_point{}) {
      co_await sock_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await Bounded(read_op_, sock_.get_executor(), shared_from_this(), read_deadline_, ec, timed_out,
                       [&](auto token) { return sock_.async_wait(tcp::socket::wait_read, std::move(token)); });
    }
    if (!ec) co_return Error();
    co_return Map(ec, timed_out, "read");
  }

  // Completes once every byte is written or an error occurs, so bufs and the memory it points to
  // must stay valid until then. After a timeout, part of the data may already have been sent.
  awaitable<Error> Write(const std::vector<asio::const_buffer>& bufs) override {
    boost::system::error_code ec;
    bool timed_out = false;
    if (write_deadline_ == Clock::time_point{}) {
      co_await asio::async_write(sock_, bufs, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await Bounded(write_op_, sock_.get_executor(), shared_from_this(), write_deadline_, ec, timed_out,
                       [&](auto token) { return asio::async_write(sock_, bufs, std::move(token)); });
    }
    if (!ec) co_return Error();
    co_return Map(ec, timed_out, "write");
  }

  void Close() override {
    // Set before the descriptor is released, so that a later Shutdown returns early instead of
    // using a number the system may have given to another socket.
    shut_.store(true, std::memory_order_release);
    boost::system::error_code ec;
    sock_.close(ec);
  }

  void Shutdown() override {
    if (shut_.exchange(true, std::memory_order_acq_rel)) return;
    // The descriptor stays open until Close() on the event loop, so this
    // never races with its reuse.
    ::shutdown(fd_, SHUT_RDWR);
  }

  asio::any_io_executor executor() override { return sock_.get_executor(); }

  std::optional<tcp::socket> ReleaseSocket() override {
    // Later Shutdown() calls must not touch a descriptor this no longer owns.
    shut_.store(true, std::memory_order_release);
    fd_ = -1;
    return std::move(sock_);
  }

 private:
  Error Map(const boost::system::error_code& ec, bool timed_out, std::string_view op) {
    // The order matters: a deadline's cancellation surfaces as operation_aborted, which would
    // otherwise read as closed, and a read ended by our own Shutdown can report eof, which must
    // not pass for the peer finishing.
    if (timed_out) return ErrTimeout();
    if (shut_.load(std::memory_order_acquire)) return ErrClosed();
    if (ec == asio::error::eof) return ErrEOF();
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ErrClosed();
    return FromBoost(ec, op);
  }

  tcp::socket sock_;
  // Reads and writes have separate timers and signals, since each DeadlineOp can track one pending
  // operation at a time.
  DeadlineOp read_op_;
  DeadlineOp write_op_;
  std::atomic<bool> shut_{false};
  int fd_ = -1;
};

}  // namespace

std::shared_ptr<Conn> NewTcpConn(tcp::socket socket) { return std::make_shared<TcpConn>(std::move(socket)); }

}  // namespace vorn::relay
