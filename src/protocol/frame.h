// The relay's wire format: every message is a frame of a 7-byte header
// (magic DE 12 FE 34, type, big-endian payload length) and 0 to 65535
// payload bytes, back to back on one byte stream.
//
// All functions are stateless and may run on any number of threads at once.
// A given stream is read by one thread at a time and written by one thread
// at a time; arranging that is the caller's job.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorn::protocol {

inline constexpr std::array<std::uint8_t, 4> kMagic = {0xDE, 0x12, 0xFE, 0x34};
inline constexpr std::size_t kHeaderLen = 7;
inline constexpr std::size_t kMaxPayload = 65535;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kMaxRecvData = kMaxPayload - kKeyLen;  // 65503
inline constexpr std::size_t kChallengeLen = 64;
inline constexpr std::size_t kProofLen = 32;

enum FrameType : std::uint8_t {
  kRegister = 1,
  kRegisterAck = 2,
  kSend = 3,
  kRecv = 4,
  kPing = 5,
  kPong = 6,
  kError = 7,
  kRegisterChallenge = 8,
  kRegisterProof = 9,
  kEcho = 10,
  kEchoReply = 11,
  kEchoBusy = 12,
};

// A client's X25519 public key.
using PeerKey = std::array<std::uint8_t, kKeyLen>;
using Bytes = std::span<const std::uint8_t>;

inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ERROR reasons the relay sends.
inline constexpr std::string_view kReasonFirstFrame = "first frame must be REGISTER with 32-byte pubkey";
inline constexpr std::string_view kReasonProofRequired = "registration proof required";
inline constexpr std::string_view kReasonUnsupported = "unsupported frame type";

// A byte-stream writer. Write writes all of `data` or fails.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(Bytes data) = 0;
};

// A byte-stream reader. Read returns at least one byte, or an error; at the
// end of the stream it returns ErrEOF().
class Source {
 public:
  virtual ~Source() = default;
  virtual std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buf) = 0;
};

// A sink that appends to a vector it does not own.
class VectorSink final : public Sink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  Error Write(Bytes data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    return {};
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads exactly buf.size() bytes. ErrEOF() when the stream ends before the
// first byte, ErrUnexpectedEOF() when it ends after some; any other failure
// unchanged.
Error ReadFull(Source& src, std::span<std::uint8_t> buf);

// "vorn: bad magic", one fixed value.
const Error& ErrBadMagic();

struct Header {
  std::uint8_t type = 0;
  std::uint16_t length = 0;
};

// Parses a 7-byte header; ErrBadMagic() when the magic does not match.
std::expected<Header, Error> ParseHeader(std::span<const std::uint8_t, kHeaderLen> header);
// Writes the 7 header bytes for a payload of `length` (at most 65535).
void PutHeader(std::uint8_t* dst, std::uint8_t type, std::size_t length);

struct Frame {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};

// Writes one frame: the header in one write, then a non-empty payload in a
// second. "vorn: payload too large (N > 65535)" and nothing written for an
// oversized payload; a sink error is returned unchanged.
Error EncodeFrame(Sink& sink, std::uint8_t type, Bytes payload);
// Reads one frame, never a byte beyond it. On error nothing is returned.
std::expected<Frame, Error> DecodeFrame(Source& src);

struct RegisterRequest {
  PeerKey key{};
  bool wants_pop = false;
};
std::expected<RegisterRequest, Error> ParseRegisterPayload(Bytes payload);

Error EncodeRegisterAck(Sink& sink, std::string_view region_id);
Error EncodeRecv(Sink& sink, const PeerKey& from, Bytes data);
Error EncodePong(Sink& sink);
Error EncodeError(Sink& sink, std::string_view reason);
Error EncodeRegisterChallenge(Sink& sink, std::span<const std::uint8_t, 32> relay_pub,
                              std::span<const std::uint8_t, 32> nonce);
std::expected<std::array<std::uint8_t, kProofLen>, Error> DecodeRegisterProof(Bytes payload);
// The error DecodeRegisterProof gives for a payload of `len` bytes, or none
// when that is a proof's length; lets a reader refuse a proof at its header.
[[nodiscard]] Error CheckRegisterProofLen(std::size_t len);
Error EncodeEchoReply(Sink& sink, Bytes payload);
Error EncodeEchoBusy(Sink& sink);

// An encoded frame in one heap block, header and payload contiguous, as it
// is queued for a connection's writer. Move-only; immutable once built.
class OwnedFrame {
 public:
  OwnedFrame() = default;
  // A frame of `type` whose payload is `a` followed by `b`. The caller has
  // checked that the payload fits (a.size() + b.size() <= 65535).
  static OwnedFrame Make(std::uint8_t type, Bytes a, Bytes b = {});

  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::uint32_t size_ = 0;
};

}  // namespace vorn::protocol
