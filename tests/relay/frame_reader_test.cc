// The frame reader's memory while a frame is unfinished, on a scripted
// connection that behaves like TLS: bytes become readable a whole record at
// a time, and a wake-up may find only part of a record (nothing to read
// yet). At every wait the reader may hold at most max(2 KiB, twice what it
// has buffered), whatever the frame's header announced.
#include "relay/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "protocol/frame.h"

namespace vorn::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What arrives at one wait: bytes that complete a record (readable), or
// part of a record (readable only with the next arrival).
struct Arrival {
  Bytes bytes;
  bool completes_record = true;
};

struct WaitSeen {
  std::size_t held;
  std::size_t buffered;
};

class ScriptedConn final : public Conn {
 public:
  ScriptedConn(asio::io_context& io, std::deque<Arrival> script) : io_(io), script_(std::move(script)) {}

  FrameReader* reader = nullptr;
  std::vector<WaitSeen> waits;

  awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t> buf) override {
    for (;;) {
      auto n = TryRead(buf);
      if (!n || *n > 0) co_return n;
      if (!Arrive()) co_return std::unexpected(ErrEOF());
    }
  }

  // At most one record per call, as far as `buf` goes.
  std::expected<std::size_t, Error> TryRead(std::span<std::uint8_t> buf) override {
    if (records_.empty()) return 0;
    Bytes& r = records_.front();
    std::size_t n = std::min(buf.size(), r.size());
    std::memcpy(buf.data(), r.data(), n);
    r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
    if (r.empty()) records_.pop_front();
    return n;
  }

  awaitable<Error> WaitReadable() override {
    if (!records_.empty()) co_return Error();
    if (!Arrive()) co_return ErrEOF();
    co_return Error();
  }

  awaitable<Error> Write(const std::vector<asio::const_buffer>&) override { co_return Error(); }
  void Close() override {}
  void Shutdown() override {}
  asio::any_io_executor executor() override { return io_.get_executor(); }

 private:
  // One wait: notes what the reader holds, then the next arrival lands.
  bool Arrive() {
    waits.push_back({reader->held(), reader->buffered()});
    if (script_.empty()) return false;
    Arrival a = std::move(script_.front());
    script_.pop_front();
    partial_.insert(partial_.end(), a.bytes.begin(), a.bytes.end());
    if (a.completes_record) {
      records_.push_back(std::move(partial_));
      partial_.clear();
    }
    return true;
  }

  asio::io_context& io_;
  std::deque<Arrival> script_;
  std::deque<Bytes> records_;
  Bytes partial_;
};

Bytes Frame(std::size_t payload_len, std::uint8_t seed) {
  Bytes payload(payload_len);
  for (std::size_t i = 0; i < payload_len; ++i) payload[i] = static_cast<std::uint8_t>(seed + i * 13);
  auto f = protocol::OwnedFrame::Make(protocol::kSend, payload, {});
  return Bytes(f.data(), f.data() + f.size());
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

struct Outcome {
  std::vector<Bytes> payloads;
  Error end;
};

Outcome ReadAll(ScriptedConn& conn, asio::io_context& io) {
  FrameReader reader(conn);
  conn.reader = &reader;
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (;;) {
          auto f = co_await reader.Next();
          if (!f) {
            out.end = f.error();
            co_return;
          }
          out.payloads.emplace_back(f->payload.begin(), f->payload.end());
        }
      },
      asio::detached);
  io.run();
  return out;
}

TEST(FrameReader, WaitsHoldLittleWhateverTheHeaderAnnouncesAndFramesArriveWhole) {
  constexpr std::size_t kHold = FrameReader::kMinHold;
  const Bytes big = Frame(65535, 1);
  const Bytes small = Frame(100, 2);
  const std::size_t first = 107;  // the header and 100 payload bytes
  struct Case {
    const char* name;
    std::deque<Arrival> script;
    bool small_first = false;
  };
  const Case cases[] = {
      {"a record that exactly fills what the reader kept, after a partial one",
       {{Slice(big, 0, first)},
        {Slice(big, first, first + 500), false},
        {Slice(big, first + 500, kHold)},
        {Slice(big, kHold, big.size())},
        {Slice(small, 0, 3), false},
        {Slice(small, 3, small.size())}}},
      {"the rest of the frame a partial record at a time",
       {{Slice(big, 0, kHold)},
        {Slice(big, kHold, kHold + 10), false},
        {Slice(big, kHold + 10, 4 * kHold)},
        {Slice(big, 4 * kHold, 4 * kHold + 1), false},
        {Slice(big, 4 * kHold + 1, big.size())},
        {small}}},
      {"a partial record between frames",
       {{small}, {Slice(big, 0, 3), false}, {Slice(big, 3, 16 * 1024)}, {Slice(big, 16 * 1024, big.size())}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedConn conn(io, c.script);
    Outcome out = ReadAll(conn, io);
    EXPECT_TRUE(out.end.Is(ErrEOF())) << out.end.message();
    std::vector<Bytes> want = {Slice(big, 7, big.size()), Slice(small, 7, small.size())};
    if (c.small_first) std::swap(want[0], want[1]);
    ASSERT_EQ(out.payloads.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(out.payloads[i] == want[i]) << "frame " << i;
    ASSERT_FALSE(conn.waits.empty());
    for (std::size_t i = 0; i < conn.waits.size(); ++i) {
      const WaitSeen& w = conn.waits[i];
      EXPECT_LE(w.held, std::max(kHold, 2 * w.buffered))
          << "wait " << i << " holds " << w.held << " bytes with " << w.buffered << " buffered";
    }
  }
}

}  // namespace
}  // namespace vorn::relay
