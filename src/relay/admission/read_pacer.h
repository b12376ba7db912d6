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

namespace vorn::relay {

class ReadPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // rate > 0 bytes per second, burst > 0 bytes; full as of `now`.
  ReadPacer(std::uint64_t rate, std::uint64_t burst, Clock::time_point now = Clock::now());

  // What a bucket holds, to be carried from one connection of a key to the
  // next (Admission::KeepPacer).
  struct State {
    std::int64_t tokens = 0;
    Clock::time_point last{};
    std::int64_t carry_ns = 0;
  };
  ReadPacer(std::uint64_t rate, std::uint64_t burst, const State& state);
  State state() const { return {tokens_, last_, carry_ns_}; }
  // When the bucket will be full again if nothing more is spent.
  Clock::time_point FullAt() const;

  // Charges `bytes` sent by the client.
  void Spend(std::uint64_t bytes) { tokens_ -= static_cast<std::int64_t>(bytes); }
  // Whether the bucket may be in debt (a refill may still pay it).
  bool MayOwe() const { return tokens_ < 0; }

  // Refills the bucket as of `now` and says how long the reader must wait
  // until it is out of debt; zero when it is not in debt.
  Clock::duration Owed(Clock::time_point now);

  // When the bucket is in debt: waits on `ex` (without blocking the loop)
  // until the debt is paid back, in slices of at most kSlice, each checking
  // `stop` (the client closed, the relay shuts down) to end the wait early.
  // Counts one pause and its length in the admission metrics. Returns at
  // once otherwise.
  awaitable<void> Pause(asio::any_io_executor ex, std::function<bool()> stop);

  static constexpr auto kSlice = std::chrono::milliseconds(250);

  std::int64_t tokens() const { return tokens_; }

 private:
  const std::int64_t rate_;
  const std::int64_t burst_;
  std::int64_t tokens_;
  Clock::time_point last_;
  // Nanoseconds of refill not yet turned into a whole token.
  std::int64_t carry_ns_ = 0;
};

}  // namespace vorn::relay
