// The relay's frame reader over an in-memory stream, as a connection's
// registration step and frame loop use it: the first frame parsed as a
// REGISTER, the rest taken with TryNext() and Next().
//
// Input: one control byte (bits 0-1: how the stream ends: end of stream,
// read time-out, or closed; bit 2: take buffered frames with TryNext()
// first, like the frame loop; bits 3-7: the number n of schedule bytes),
// n schedule bytes, then the stream. The schedule, used cyclically, gives
// the size of each read: 0 is "nothing available yet" for a non-blocking
// read and one byte for a blocking one, 255 is everything that fits.
//
// Checked: the frames and the final error are those of a byte-by-byte
// model of the wire format (so they do not depend on the chunking); each
// frame re-encodes to its bytes on the stream; REGISTER and REGISTER_PROOF
// payloads are accepted exactly when their layout is valid.
#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "asio/asio.h"
#include "check.h"
#include "protocol/frame.h"
#include "relay/transport/conn.h"
#include "relay/frame_reader.h"

namespace {

using namespace vorn;
using protocol::kHeaderLen;

class MemConn final : public relay::Conn {
 public:
  MemConn(asio::any_io_executor ex, std::span<const std::uint8_t> stream, std::span<const std::uint8_t> schedule,
          Error end)
      : ex_(std::move(ex)), stream_(stream), schedule_(schedule), end_(std::move(end)) {}

  awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t> buf) override {
    // A read with no room would never make progress.
    FUZZ_CHECK(!buf.empty());
    if (pos_ == stream_.size()) co_return std::unexpected(end_);
    co_return Take(buf, std::max<std::size_t>(NextChunk(), 1));
  }

  std::expected<std::size_t, Error> TryRead(std::span<std::uint8_t> buf) override {
    FUZZ_CHECK(!buf.empty());
    if (pos_ == stream_.size()) {
      // A socket reports its end or its failure at once; a deadline only
      // bounds a read that waits.
      if (end_.Is(ErrTimeout())) return 0;
      return std::unexpected(end_);
    }
    return Take(buf, NextChunk());
  }

  awaitable<Error> WaitReadable() override { co_return Error(); }
  awaitable<Error> Write(const std::vector<asio::const_buffer>&) override { co_return Error(); }
  void Close() override {}
  void Shutdown() override {}
  asio::any_io_executor executor() override { return ex_; }

 private:
  std::size_t NextChunk() {
    if (schedule_.empty()) return SIZE_MAX;
    std::uint8_t s = schedule_[next_++ % schedule_.size()];
    return s == 255 ? SIZE_MAX : s;
  }

  std::size_t Take(std::span<std::uint8_t> buf, std::size_t n) {
    n = std::min({n, buf.size(), stream_.size() - pos_});
    if (n > 0) std::memcpy(buf.data(), stream_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  asio::any_io_executor ex_;
  std::span<const std::uint8_t> stream_;
  std::span<const std::uint8_t> schedule_;
  Error end_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
};

struct Frame {
  std::uint8_t type;
  std::vector<std::uint8_t> payload;
  bool operator==(const Frame&) const = default;
};

struct Outcome {
  std::vector<Frame> frames;
  Error err;
};

// The wire format read byte by byte: every complete frame, then the error
// that ends the stream.
Outcome Model(std::span<const std::uint8_t> s, const Error& end) {
  Outcome out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t rem = s.size() - pos;
    auto ended = [&](bool clean) {
      out.err = !end.Is(ErrEOF()) ? end : clean ? ErrEOF() : ErrUnexpectedEOF();
      return out;
    };
    if (rem < kHeaderLen) return ended(rem == 0);
    const std::uint8_t* h = s.data() + pos;
    if (h[0] != 0xDE || h[1] != 0x12 || h[2] != 0xFE || h[3] != 0x34) {
      out.err = protocol::ErrBadMagic();
      return out;
    }
    std::size_t len = (std::size_t{h[5]} << 8) | h[6];
    if (rem < kHeaderLen + len) return ended(rem == kHeaderLen);
    out.frames.push_back({h[4], {h + kHeaderLen, h + kHeaderLen + len}});
    pos += kHeaderLen + len;
  }
}

void CheckRegister(const Frame& f) {
  auto reg = protocol::ParseRegisterPayload(f.payload);
  const auto& p = f.payload;
  if (p.size() == 32 || (p.size() == 33 && p[32] == 1)) {
    FUZZ_CHECK(reg.has_value());
    FUZZ_CHECK(std::memcmp(reg->key.data(), p.data(), 32) == 0);
    FUZZ_CHECK(reg->wants_pop == (p.size() == 33));
  } else if (p.size() == 33) {
    FUZZ_CHECK(!reg.has_value());
    FUZZ_CHECK(reg.error().message() ==
               fmt::format("vorn: malformed REGISTER payload: unknown capability byte {:#x}", p[32]));
  } else {
    FUZZ_CHECK(!reg.has_value());
    FUZZ_CHECK(reg.error().message() ==
               fmt::format("vorn: REGISTER payload length {} not valid (want 32 or 33)", p.size()));
  }
}

void CheckProof(const Frame& f) {
  auto proof = protocol::DecodeRegisterProof(f.payload);
  FUZZ_CHECK(proof.has_value() == (f.payload.size() == 32));
  if (proof) FUZZ_CHECK(std::memcmp(proof->data(), f.payload.data(), 32) == 0);
}

awaitable<void> Drain(relay::FrameReader& reader, bool try_first, Outcome& out) {
  for (;;) {
    std::expected<relay::FrameView, Error> f;
    if (auto buffered = try_first ? reader.TryNext() : std::nullopt) {
      f = std::move(*buffered);
    } else {
      f = co_await reader.Next();
    }
    if (!f) {
      out.err = f.error();
      co_return;
    }
    out.frames.push_back({f->type, {f->payload.begin(), f->payload.end()}});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  std::size_t n = std::min<std::size_t>(control >> 3, size - 1);
  std::span<const std::uint8_t> schedule(data + 1, n);
  std::span<const std::uint8_t> stream(data + 1 + n, size - 1 - n);
  static const Error kEnds[] = {ErrEOF(), ErrEOF(), ErrTimeout(), ErrClosed()};
  const Error& end = kEnds[control & 3];
  const bool try_first = (control & 4) != 0;

  // One event loop for the whole run; each input only runs it.
  static asio::io_context ctx;
  auto conn = std::make_shared<MemConn>(ctx.get_executor(), stream, schedule, end);
  Outcome got;
  bool finished = false;
  {
    relay::FrameReader reader(*conn);
    asio::co_spawn(ctx, Drain(reader, try_first, got), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      finished = true;
    });
    ctx.restart();
    ctx.run();
  }
  FUZZ_CHECK(finished);

  Outcome want = Model(stream, end);
  FUZZ_CHECK(got.frames.size() == want.frames.size());
  FUZZ_CHECK(got.frames == want.frames);
  FUZZ_CHECK(got.err.Is(want.err) && want.err.Is(got.err));

  std::size_t pos = 0;
  for (std::size_t i = 0; i < got.frames.size(); ++i) {
    const Frame& f = got.frames[i];
    auto owned = protocol::OwnedFrame::Make(f.type, f.payload);
    FUZZ_CHECK(owned.size() == kHeaderLen + f.payload.size());
    FUZZ_CHECK(std::memcmp(owned.data(), stream.data() + pos, owned.size()) == 0);
    pos += owned.size();
    // The registration step parses the first frame; the proof exchange a
    // REGISTER_PROOF.
    if (i == 0 && f.type == protocol::kRegister) CheckRegister(f);
    if (f.type == protocol::kRegisterProof) CheckProof(f);
  }
  return 0;
}
