// The fair share of one registered client: a token bucket over the frame
// bytes (header and payload) the client sends, and the pause of the
// client's reader while the bucket is empty.
//
// The bucket holds at most `burst` bytes and fills at `rate` bytes per
// second; it starts full. A frame is read whole and then charged whole, so
// the bucket may go below zero by up to one frame; the reader then stops
// reading the connection until the debt is paid back (TCP flow control
// slows the sender meanwhile; nothing is dropped). Over any span T a client
// passes at most burst + rate * T bytes, plus one frame.
//
// A ReadPacer belongs to one client's reader task and is used only by it,
// on that connection's event loop: it has no lock and no atomic. The clock
// is read only when the bucket runs empty, not for every frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "asio/asio.h"
#include "common/token_bucket.h"

namespace vorn::relay {

class ReadPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // rate > 0 bytes per second, burst > 0 bytes; full as of `now`.
  ReadPacer(std::uint64_t rate, std::uint64_t burst, Clock::time_point now = Clock::now()) : bucket_(rate, burst, now) {}

  // What a bucket holds, to be carried from one connection of a key to the
  // next (Admission::KeepPacer).
  using State = TokenBucket::State;
  ReadPacer(std::uint64_t rate, std::uint64_t burst, const State& state) : bucket_(rate, burst, state) {}
  State state() const { return bucket_.state(); }
  // When the bucket will be full again if nothing more is spent.
  Clock::time_point FullAt() const { return bucket_.FullAt(); }

  // Charges `bytes` sent by the client.
  void Spend(std::uint64_t bytes) { bucket_.Spend(bytes); }
  // Whether the bucket may be in debt (a refill may still pay it).
  bool MayOwe() const { return bucket_.tokens() < 0; }

  // Refills the bucket as of `now` and says how long the reader must wait
  // until it is out of debt; zero when it is not in debt.
  Clock::duration Owed(Clock::time_point now) { return bucket_.Owed(now); }

  // When the bucket is in debt: waits on `ex` (without blocking the loop)
  // until the debt is paid back, in slices of at most kSlice, each checking
  // `stop` (the client closed, the relay shuts down) to end the wait early.
  // Counts one pause and its length in the admission metrics. Returns at
  // once otherwise.
  awaitable<void> Pause(asio::any_io_executor ex, std::function<bool()> stop);

  static constexpr auto kSlice = std::chrono::milliseconds(250);

  std::int64_t tokens() const { return bucket_.tokens(); }

 private:
  TokenBucket bucket_;
};

}  // namespace vorn::relay
