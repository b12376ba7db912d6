// The byte stream under one relay connection: plain TCP, or TLS over TCP.
//
// A Conn belongs to one io_context (the connection's event loop); every
// operation except Shutdown() must run on that loop. At most one read and
// one write may be pending at a time (the handler reads, the writer task
// writes). Deadlines are absolute points in time that bound the next and
// every later read (or write) until they are changed; the zero time_point
// clears them. Owned through shared_ptr: pending timers keep it alive.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "common/error.h"

namespace vorn {
class ShutdownContext;
}

namespace vorn::relay {

// The write deadline of one write (a frame, or gathered frames), for every
// writer of a relay connection: the handler before the writer task exists,
// and the writer task.
inline constexpr auto kFrameWriteTimeout = std::chrono::seconds(10);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Conn() = default;

  // Reads at least one byte into `buf`. Errors: ErrEOF() at the end of the
  // stream, ErrTimeout() past the read deadline, ErrClosed() after
  // Shutdown() or Close(), otherwise the system's error.
  virtual awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t> buf) = 0;

  // Reads what is available now without waiting; 0 means nothing is
  // available yet. TLS decrypts every complete record the socket holds now,
  // as far as `buf` goes, and returns 0 when no complete record has arrived.
  virtual std::expected<std::size_t, Error> TryRead(std::span<std::uint8_t> buf) = 0;

  // Waits, holding no buffer, until a read would make progress (bytes or
  // the end of the stream), bounded by the read deadline. TLS returns at
  // once only when decrypted bytes or the end are already buffered, and
  // otherwise waits for the socket the way its last read asked (readable,
  // or writable when OpenSSL had to send first); a read may then still
  // find only part of a record and return 0.
  virtual awaitable<Error> WaitReadable() = 0;

  // Writes every byte of `bufs` (one gather write where the stream allows).
  virtual awaitable<Error> Write(const std::vector<asio::const_buffer>& bufs) = 0;

  // Whether a Write is waiting for the stream to take more bytes (its
  // socket refused bytes and the write waits for writability). Any thread;
  // the answer may be stale by the time the caller acts on it.
  bool WriteWaiting() const { return write_waiting_.load(std::memory_order_acquire); }

  // Whether WriteNow works from threads other than the event loop's.
  virtual bool WritableFromAnyThread() const { return false; }

  // Writes what the stream takes at once of `bufs`, without waiting: the
  // byte count (0 when the stream takes nothing now), ErrClosed() after
  // Shutdown() or Close(), otherwise the system's error. Any thread, for
  // streams with WritableFromAnyThread(), even while the event loop reads;
  // never concurrently with another write. Close() waits for a WriteNow in
  // progress on another thread, so the descriptor is never reused under it.
  virtual std::expected<std::size_t, Error> WriteNow(std::span<const asio::const_buffer> /*bufs*/) { return 0; }

  void SetReadDeadline(Clock::time_point t) { read_deadline_ = t; }
  void SetWriteDeadline(Clock::time_point t) { write_deadline_ = t; }

  // Closes the stream; harmless when repeated. Event-loop thread only.
  virtual void Close() = 0;

  // Makes pending and later operations fail with ErrClosed() without
  // releasing the descriptor; safe from any thread, also while Close() runs
  // on the event loop (it never touches a descriptor that Close() released).
  // The owner still calls Close().
  virtual void Shutdown() = 0;

  // "host:port" of the peer, or empty when unknown.
  const std::string& RemoteAddr() const { return remote_; }

  virtual asio::any_io_executor executor() = 0;

  // TLS connections run their handshake before the relay protocol; plain
  // ones have none.
  virtual bool IsTls() const { return false; }
  // Runs the server handshake, bounded by `deadline` and cut short when
  // `shutdown` is cancelled.
  virtual awaitable<Error> Handshake(ShutdownContext& /*shutdown*/, Clock::time_point /*deadline*/) {
    co_return Error();
  }

  // Moves the TCP socket out of a plain connection so that TLS can be
  // layered on it; empty for other streams. The Conn is unusable afterwards.
  virtual std::optional<tcp::socket> ReleaseSocket() { return std::nullopt; }

 protected:
  std::string remote_;
  Clock::time_point read_deadline_{};
  Clock::time_point write_deadline_{};
  // Set by Write around each wait for writability.
  std::atomic<bool> write_waiting_{false};
};

// A plain TCP connection.
std::shared_ptr<Conn> NewTcpConn(tcp::socket socket);

// The address text for a log line: `remote_addr`, or "unknown" when it is
// empty.
std::string PeerAddr(const std::string& remote_addr);

}  // namespace vorn::relay
