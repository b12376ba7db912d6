// The text key under which the responder rate-limits a source address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::stun {

// Room for the longest key: an IPv6 address written in full.
inline constexpr std::size_t kMaxSourceKeySize = 40;
using SourceKeyBuffer = std::array<char, kMaxSourceKeySize>;

// Writes the key of `ip` (4 or 16 bytes; no port, no zone) into `buf` and
// returns a view of it. IPv4 addresses, also IPv4-mapped IPv6 ones, are
// written in dotted decimal; other IPv6 addresses in the compressed
// lower-case form of RFC 5952 (longest run of two or more zero groups, the
// first on a tie, as "::"). An address of any other length gives "".
std::string_view FormatSourceKey(std::span<const std::uint8_t> ip, SourceKeyBuffer& buf);

}  // namespace vorn::stun
