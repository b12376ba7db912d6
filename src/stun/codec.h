// STUN messages (RFC 5389) as far as the binding responder needs them:
// decoding a datagram under the responder's acceptance rules, splitting the
// message type into method and class, and building a binding reply with one
// XOR-MAPPED-ADDRESS attribute into a reusable buffer. Pure functions over
// byte spans; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/error.h"

namespace vorn::stun {

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kMethodBinding = 0x001;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;

enum class MessageClass : std::uint8_t {
  kRequest = 0,
  kIndication = 1,
  kSuccessResponse = 2,
  kErrorResponse = 3,
};

using TransactionID = std::array<std::uint8_t, 12>;

struct MethodAndClass {
  std::uint16_t method;  // 12 bits
  MessageClass cls;
};

// Splits a message type: class bits from type bits 4 and 8, method bits
// from type bits 0-3, 5-7 and 9-13. Type bits 14 and 15 are ignored.
MethodAndClass SplitType(std::uint16_t type);
// The inverse of SplitType for a 12-bit method.
std::uint16_t MessageType(std::uint16_t method, MessageClass cls);

// 0x0101: Binding, success response.
inline constexpr std::uint16_t kTypeBindingSuccess = 0x0101;

// A decoded message. `attributes` views the L attribute bytes inside the
// decoded datagram and is valid as long as that datagram's bytes are.
struct Message {
  std::uint16_t type = 0;
  std::uint16_t length = 0;
  TransactionID transaction_id{};
  std::span<const std::uint8_t> attributes;
};

// Decode failures. Decode returns one of these sentinels (no allocation).
// "vorn: stun message shorter than its header"
const Error& ErrShortMessage();
// "vorn: stun magic cookie mismatch"
const Error& ErrBadCookie();
// "vorn: stun message length exceeds datagram"
const Error& ErrTruncated();
// "vorn: stun attribute exceeds message length"
const Error& ErrBadAttribute();

// Decodes a datagram. It must hold the 20-byte header with the magic cookie
// and at least 20 + L bytes; bytes after those are ignored. The L bytes
// must be filled exactly by attributes (type, length V, V value bytes,
// padding to a multiple of 4 of any value). Attributes are not examined
// further: no integrity or fingerprint check, no unknown-attribute check.
std::expected<Message, Error> Decode(std::span<const std::uint8_t> datagram);

// The largest XOR-MAPPED-ADDRESS value: reserved, family, port, 16 bytes.
inline constexpr std::size_t kMaxXorMappedAddressSize = 20;

// "vorn: stun address is neither 4 nor 16 bytes long"
const Error& ErrBadAddressLength();

// True for a 4-byte address and for a 16-byte IPv4-mapped address
// (::ffff:a.b.c.d).
bool IsIPv4(std::span<const std::uint8_t> ip);

// Writes the XOR-MAPPED-ADDRESS value for `ip` and `port` into `out` and
// returns its length: 8 for an IPv4 address (4 bytes or IPv4-mapped; family
// 0x01), 20 for any other 16-byte address (family 0x02). The port is XORed
// with 0x2112, an IPv4 address with the magic cookie, an IPv6 address with
// the cookie followed by the transaction ID.
std::expected<std::size_t, Error> XorMappedAddress(std::span<const std::uint8_t> ip, std::uint16_t port,
                                                   const TransactionID& tid,
                                                   std::span<std::uint8_t, kMaxXorMappedAddressSize> out);

// The largest reply: header and one XOR-MAPPED-ADDRESS attribute for an
// IPv6 address.
inline constexpr std::size_t kMaxReplySize = kHeaderSize + 4 + kMaxXorMappedAddressSize;

// A reply message whose byte buffer is reused from one reply to the next.
// The buffer holds the largest reply, so building one never allocates;
// every build rewrites the whole reply, so nothing of an earlier reply
// survives into a later one.
class Reply {
 public:
  // Resets the message and writes header, `tid`, `type` and one
  // XOR-MAPPED-ADDRESS attribute for `ip` and `port`. On failure the
  // message is left empty.
  Error Build(std::uint16_t type, const TransactionID& tid, std::span<const std::uint8_t> ip, std::uint16_t port);

  std::span<const std::uint8_t> Bytes() const { return {raw_.data(), size_}; }

 private:
  std::array<std::uint8_t, kMaxReplySize> raw_{};
  std::size_t size_ = 0;
};

}  // namespace vorn::stun
