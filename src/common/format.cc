/*
 * Turns durations, bytes and integers into text, and reads durations back. Formatting works in
 * integers, so no digit is lost to rounding: a duration is split into units, and a part with a
 * fraction goes through one helper that places the decimal point. Parsing instead adds up number
 * and unit pairs in a double. Nothing is kept between calls.
 */
#include "common/format.h"

#include <fmt/format.h>

#include <cstdlib>

namespace vorn {

namespace {

// Writes v / 10^prec with the trailing zeros of the fraction removed.
void AppendFrac(std::string& out, std::uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads to at least prec + 1 digits, so that one digit is left before the point: 500000000 with
  // prec 9 becomes "0500000000", which splits into "0" and "500000000" and reads 0.5.
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec + 1 - digits.size(), '0');
  std::string ip = digits.substr(0, digits.size() - prec);
  std::string fp = digits.substr(digits.size() - prec);
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  out += ip;
  if (!fp.empty()) out += "." + fp;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  bool neg = ns < 0;
  // The smallest 64-bit value has no positive counterpart, so one is added before negating and
  // given back once the number is unsigned.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (neg) out.push_back('-');
  // Below one second a single unit is used, the largest that leaves a nonzero whole part: 999
  // stays 999ns, 1500 becomes 1.5µs.
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      AppendFrac(out, u, 3);
      out += "µs";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t secs_total = u / 1'000'000'000ULL;
  std::uint64_t frac = u % 1'000'000'000ULL;
  std::uint64_t hours = secs_total / 3600;
  std::uint64_t mins = (secs_total / 60) % 60;
  std::uint64_t secs = secs_total % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes follow hours even when they are zero, so two hours read 2h0m0s.
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  // Seconds and fraction are joined into one number with nine decimals: 90.25 s leaves 30250000000
  // here, after "1m", and prints as 30.25.
  AppendFrac(out, secs * 1'000'000'000ULL + frac, 9);
  out += "s";
  return out;
}

std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  // This also keeps a zero step away from the remainder below.
  if (m.count() <= 0) return d;
  auto r = d % m;
  // The remainder takes the sign of d, so it is flipped to a size first. For -1500 ms and a step
  // of 1 s, r is 500 ms, twice r is not below the step, and the result is -1500 - 1000 + 500 =
  // -2000 ms.
  if (d.count() < 0) {
    r = -r;
    if (r + r < m) return d + r;
    return d - m + r;
  }
  if (r + r < m) return d - r;
  return d + m - r;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Read as unsigned: where char is signed, a byte such as 0xC3 would be negative and pass the
    // ASCII test.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; an invalid one is written byte by byte.
    int len = 0;
    std::uint32_t cp = 0;
    // The leading one bits of the first byte give the length, and its other bits start the code
    // point. A stray continuation byte matches no case and leaves len at 0, which counts as
    // invalid.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    // A sequence cut off by the end of the text is refused here, before its absent bytes could be
    // read.
    bool valid = len > 0 && i + len <= s.size();
    for (int k = 1; valid && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // The smallest code point that needs each length, indexed by len. A lower one is an overlong
      // form: 0xC0 0x80 decodes to 0, below 0x80, and comes out as \xc0\x80.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) valid = false;
    }
    if (!valid) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      // Only one byte is consumed, so a valid character right after a broken lead byte is still
      // recognised.
      ++i;
      continue;
    }
    bool printable = !(cp >= 0x80 && cp < 0xA0) && cp != 0xAD && !(cp >= 0x2028 && cp <= 0x2029) &&
                     cp != 0xFEFF && !(cp >= 0xE000 && cp <= 0xF8FF);
    if (printable) {
      out.append(s.substr(i, len));
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string HexInt(std::uint64_t v) { return fmt::format("{:#x}", v); }

}  // namespace vorn

namespace vorn {

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text == "0") return std::chrono::nanoseconds::zero();
  if (text.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    double ns;
  };
  // Longer names first, so "ms" is not taken for "m".
  static constexpr Unit kUnits[] = {{"ns", 1},       {"us", 1e3},   {"\u00b5s", 1e3}, {"ms", 1e6},
                                    {"s", 1e9},      {"m", 60e9},   {"h", 3600e9}};
  double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    std::size_t int_end = i;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    }
    // Digits before or after the point.
    if (int_end == start && i <= int_end + 1) return std::nullopt;
    double number = std::strtod(std::string(text.substr(start, i - start)).c_str(), nullptr);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      // A number at the end of the text is compared as an empty view, matches no unit and is
      // refused.
      if (text.substr(i, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (!unit) return std::nullopt;
    i += unit->name.size();
    total += number * unit->ns;
    // Tested before the cast, because converting a double outside the 64-bit range is undefined;
    // the limit of that range is about 9.223e18.
    if (total > 9.2e18) return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace vorn
