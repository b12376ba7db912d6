// Reads frames from a Conn with a read-ahead buffer that serves several
// frames per read call, and holds no buffer while the connection is idle.
//
// Memory while a frame is unfinished: a header announces up to 65,535
// payload bytes, but the reader never reserves a frame's announced length
// up front. Whenever it waits for the stream with part of a frame
// buffered, it holds at most max(kMinHold, twice the bytes buffered), so a
// peer that sends a header and then trickles (or stops) holds what it has
// sent, not what it announced. Reads that find bytes waiting go into a
// full read-ahead buffer as before.
//
// The results are those of the frame decoder: the type and payload of the
// next frame, ErrEOF() when the stream ends at a frame boundary or right
// after a complete header, ErrUnexpectedEOF() when it ends inside a header
// or a payload, ErrBadMagic() for a header with the wrong magic, and the
// stream's own error otherwise. Used by one task at a time, on the
// connection's event loop: the frame loop of a registered client (the
// registration step reads its frames exactly, header first, so nothing is
// buffered before the reader starts).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "relay/transport/conn.h"

namespace vorn::relay {

struct FrameView {
  std::uint8_t type = 0;
  // Valid until the next call of Next().
  std::span<const std::uint8_t> payload;
};

class FrameReader {
 public:
  explicit FrameReader(Conn& conn) : conn_(conn) {}

  awaitable<std::expected<FrameView, Error>> Next();

  // What Next() would return when that needs no read: the next buffered
  // frame, or the error of a bad header; nullopt when a read is needed.
  std::optional<std::expected<FrameView, Error>> TryNext();

  // Bytes buffered but not yet returned as frames.
  std::size_t buffered() const { return end_ - begin_; }
  // Capacity of the buffer held now (0 when none).
  std::size_t held() const { return cap_; }

  // The least a reader waiting inside a frame holds.
  static constexpr std::size_t kMinHold = 2 * 1024;

 private:
  // Room for several frames per read; a frame larger than this gets a
  // buffer of its own size.
  static constexpr std::size_t kChunk = 64 * 1024;

  // Reads more of a frame after a read that found the stream empty, holding
  // little while the stream stays quiet (see above). Error() after a read
  // of at least one byte.
  awaitable<Error> ReadInsideFrame(std::size_t need);
  void Release();
  void Reserve(std::size_t need);
  // Before a wait inside a frame: moves the buffered bytes into a buffer of
  // max(kMinHold, twice their length) when the one held is larger.
  void Shrink();

  Conn& conn_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // The last read returned less than it had room for: the stream had no
  // more bytes then, so the next read waits for readability first.
  bool drained_ = false;
};

}  // namespace vorn::relay
