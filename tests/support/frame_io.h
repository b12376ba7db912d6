// The test clients' side of the wire format: a blocking frame reader over
// any byte source (a socket, a TLS session), written apart from the relay's
// own reader so that the tests check the relay's bytes independently.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/error.h"
#include "protocol/frame.h"

namespace vorn::testing {

struct Frame {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};

// A blocking byte stream: Read returns at least one byte, or an error
// (ErrEOF() at the end of the stream).
class Source {
 public:
  virtual ~Source() = default;
  virtual std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buf) = 0;
};

// Reads exactly buf.size() bytes: ErrEOF() when the stream ends before the
// first byte, ErrUnexpectedEOF() after some; any other failure unchanged.
inline Error ReadFull(Source& src, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = src.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(ErrEOF()) && got > 0) return ErrUnexpectedEOF();
      return n.error();
    }
    got += *n;
  }
  return {};
}

// Reads one frame and not a byte beyond it.
inline std::expected<Frame, Error> ReadFrame(Source& src) {
  std::uint8_t header[protocol::kHeaderLen];
  if (Error e = ReadFull(src, header)) return std::unexpected(e);
  auto h = protocol::ParseHeader(header);
  if (!h) return std::unexpected(h.error());
  Frame f{h->type, std::vector<std::uint8_t>(h->length)};
  if (Error e = ReadFull(src, f.payload)) return std::unexpected(e);
  return f;
}

}  // namespace vorn::testing
