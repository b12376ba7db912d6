#include "stun/source_key.h"

#include <charconv>

#include "stun/codec.h"

namespace vorn::stun {

std::string_view FormatSourceKey(std::span<const std::uint8_t> ip, SourceKeyBuffer& buf) {
  char* out = buf.data();
  char* const end = buf.data() + buf.size();
  if (IsIPv4(ip)) {
    const auto v4 = ip.last(4);
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) *out++ = '.';
      out = std::to_chars(out, end, v4[i]).ptr;
    }
    return {buf.data(), static_cast<std::size_t>(out - buf.data())};
  }
  if (ip.size() != 16) return {};

  std::array<std::uint16_t, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>((ip[2 * i] << 8) | ip[2 * i + 1]);
  // The longest run of zero groups; a single zero group is not shortened.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *out++ = ':';
      *out++ = ':';
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best + best_len) *out++ = ':';
    out = std::to_chars(out, end, groups[i], 16).ptr;
  }
  return {buf.data(), static_cast<std::size_t>(out - buf.data())};
}

}  // namespace vorn::stun
