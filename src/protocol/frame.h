// The relay's wire format: every message is a frame of a 7-byte header
// (magic DE 12 FE 34, type, big-endian payload length) and 0 to 65535
// payload bytes, back to back on one byte stream. Frames are read from a
// connection by relay::FrameReader (and the client library's reader) and
// built with PutHeader or OwnedFrame.
//
// All functions are stateless and may run on any number of threads at once.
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
// Refusals of the admission settings (off by default): a key the allow list
// does not hold, and a registration beyond the relay's client cap.
inline constexpr std::string_view kReasonNotAllowed = "client not allowed";
inline constexpr std::string_view kReasonAtCapacity = "relay at capacity";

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

struct RegisterRequest {
  PeerKey key{};
  bool wants_pop = false;
};
// A REGISTER payload: the key, and byte 32 set to 1 for the proof
// capability. "vorn: REGISTER payload length N not valid (want 32 or 33)"
// and "vorn: malformed REGISTER payload: unknown capability byte 0x.."
// otherwise.
std::expected<RegisterRequest, Error> ParseRegisterPayload(Bytes payload);
// A REGISTER_PROOF payload: exactly 32 bytes, else "vorn: proof payload
// len N, want 32".
std::expected<std::array<std::uint8_t, kProofLen>, Error> DecodeRegisterProof(Bytes payload);
// The error DecodeRegisterProof gives for a payload of `len` bytes, or none
// when that is a proof's length; lets a reader refuse a proof at its header.
[[nodiscard]] Error CheckRegisterProofLen(std::size_t len);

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
