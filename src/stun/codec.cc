/*
 * Parses and writes STUN bytes in network order. Decode checks the header, then walks the
 * attributes to prove that they fill the stated length, and returns a view instead of a copy. In
 * the other direction, Reply::Build has XorMappedAddress produce the attribute value and then
 * frames it in its own fixed buffer.
 */
#include "stun/codec.h"

#include <algorithm>
#include <cstring>

namespace vorn::stun {

namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t Get32(const std::uint8_t* p) {
  // The bytes are widened before shifting: as a promoted int, a first byte of 0x80 or more would
  // be shifted into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v));
}

constexpr std::array<std::uint8_t, 10> kMappedPrefixZeros{};

}  // namespace

MethodAndClass SplitType(std::uint16_t type) {
  const auto cls = static_cast<MessageClass>(((type >> 4) & 0x1) | ((type >> 7) & 0x2));
  // The two class bits sit between the method bits, so each higher group shifts down past them.
  // For 0x0111, bits 4 and 8 give class 3 and the method is 1.
  const auto method = static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  return {method, cls};
}

// Method bits above the twelfth are masked off. Method 1 with class 2 gives 0x0001 | 0x0100 =
// 0x0101.
std::uint16_t MessageType(std::uint16_t method, MessageClass cls) {
  const unsigned c = static_cast<unsigned>(cls);
  return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                    ((c & 0x1) << 4) | ((c & 0x2) << 7));
}

const Error& ErrShortMessage() {
  static const Error e = Error::New("vorn: stun message shorter than its header");
  return e;
}
const Error& ErrBadCookie() {
  static const Error e = Error::New("vorn: stun magic cookie mismatch");
  return e;
}
const Error& ErrTruncated() {
  static const Error e = Error::New("vorn: stun message length exceeds datagram");
  return e;
}
const Error& ErrBadAttribute() {
  static const Error e = Error::New("vorn: stun attribute exceeds message length");
  return e;
}
const Error& ErrBadAddressLength() {
  static const Error e = Error::New("vorn: stun address is neither 4 nor 16 bytes long");
  return e;
}

std::expected<Message, Error> Decode(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeaderSize) return std::unexpected(ErrShortMessage());
  const std::uint8_t* p = datagram.data();
  if (Get32(p + 4) != kMagicCookie) return std::unexpected(ErrBadCookie());
  Message m;
  m.type = Get16(p);
  m.length = Get16(p + 2);
  std::memcpy(m.transaction_id.data(), p + 8, m.transaction_id.size());
  // The size check above keeps this subtraction from wrapping. A 28-byte datagram stating a length
  // of 12 fails here, since 8 < 12.
  if (datagram.size() - kHeaderSize < m.length) return std::unexpected(ErrTruncated());
  m.attributes = datagram.subspan(kHeaderSize, m.length);

  std::size_t off = 0;
  // A length of 0 skips the loop, so a bare header decodes successfully.
  while (off < m.attributes.size()) {
    const std::size_t left = m.attributes.size() - off;
    if (left < 4) return std::unexpected(ErrBadAttribute());
    const std::size_t value_len = Get16(m.attributes.data() + off + 2);
    const std::size_t padded = (value_len + 3) & ~std::size_t{3};
    // Comparing the padded size also rejects a last attribute whose padding is cut off. A 5-byte
    // value pads to 8 and advances off by 12; off never passes the end, so the loop stops exactly
    // there.
    if (padded > left - 4) return std::unexpected(ErrBadAttribute());
    off += 4 + padded;
  }
  return m;
}

bool IsIPv4(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return true;
  return ip.size() == 16 && std::equal(kMappedPrefixZeros.begin(), kMappedPrefixZeros.end(), ip.begin()) &&
         ip[10] == 0xFF && ip[11] == 0xFF;
}

std::expected<std::size_t, Error> XorMappedAddress(std::span<const std::uint8_t> ip, std::uint16_t port,
                                                   const TransactionID& tid,
                                                   std::span<std::uint8_t, kMaxXorMappedAddressSize> out) {
  if (ip.size() != 4 && ip.size() != 16) return std::unexpected(ErrBadAddressLength());
  // Cookie then transaction ID, 16 bytes in wire order; an IPv4 address uses just the first four.
  std::array<std::uint8_t, 16> mask{};
  Put32(mask.data(), kMagicCookie);
  std::memcpy(mask.data() + 4, tid.data(), tid.size());

  const bool v4 = IsIPv4(ip);
  // The last four bytes are the IPv4 address in both the plain and the mapped form.
  const std::span<const std::uint8_t> addr = v4 ? ip.last(4) : ip;
  out[0] = 0x00;
  out[1] = v4 ? 0x01 : 0x02;
  Put16(out.data() + 2, static_cast<std::uint16_t>(port ^ (kMagicCookie >> 16)));
  for (std::size_t i = 0; i < addr.size(); ++i) out[4 + i] = addr[i] ^ mask[i];
  return 4 + addr.size();
}

Error Reply::Build(std::uint16_t type, const TransactionID& tid, std::span<const std::uint8_t> ip,
                   std::uint16_t port) {
  // Cleared first, so that a failed build leaves Bytes() empty rather than exposing the previous
  // reply.
  size_ = 0;
  std::array<std::uint8_t, kMaxXorMappedAddressSize> value;
  auto value_len = XorMappedAddress(ip, port, tid, value);
  if (!value_len) return value_len.error();

  const std::size_t attr_len = 4 + *value_len;  // both values are multiples of 4
  // IPv4 gives 20 + 4 + 8 = 32 bytes; IPv6 gives 44, exactly kMaxReplySize.
  size_ = kHeaderSize + attr_len;
  std::uint8_t* p = raw_.data();
  Put16(p, type);
  // The length field leaves out the 20-byte header, as Decode expects.
  Put16(p + 2, static_cast<std::uint16_t>(attr_len));
  Put32(p + 4, kMagicCookie);
  std::memcpy(p + 8, tid.data(), tid.size());
  Put16(p + 20, kAttrXorMappedAddress);
  Put16(p + 22, static_cast<std::uint16_t>(*value_len));
  std::memcpy(p + 24, value.data(), *value_len);
  return {};
}

}  // namespace vorn::stun
