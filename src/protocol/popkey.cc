#include "protocol/popkey.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

namespace vorn::protocol {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, or -1.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// The text is read as groups of four alphabet characters, CR and LF skipped
// wherever they stand. The last group may end in "==" after two characters
// or "=" after three; after the padding only CR and LF may follow. N in
// "illegal base64 data at input byte N" is a zero-based index into the
// original text (CR and LF counted), chosen by one rule: it is the first
// character that cannot continue a well-formed text, and when the text ends
// inside a group it is the first character of that unfinished group. So:
//   - a character outside the alphabet and not '=': its own index ("AB!D" -> 2);
//   - '=' as the first or second character of a group: that '=' ("=" -> 0,
//     "A===" -> 1, "AAAA=" -> 4);
//   - after "xx=", anything but a second '=': that character ("AB=C" -> 3);
//   - any character after complete padding: that character ("AB===" -> 4,
//     "AB==QUJD" -> 4, "ABC=D" -> 4);
//   - the text ends with a group of one to three characters, or with "xx="
//     lacking its second '=': the group's first character ("QUJDQQ" -> 4,
//     "AB=" -> 0, "\nQQ" -> 1).
// The unused low bits of the last character before the padding are not
// checked ("QR==" decodes like "QQ==").
std::expected<std::vector<std::uint8_t>, Error> DecodeBase64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  auto fail = [&out](std::size_t index) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(Error::New(fmt::format("illegal base64 data at input byte {}", index)));
  };

  std::uint32_t acc = 0;  // the sextets of the current group
  int n = 0;              // how many the current group holds
  std::size_t group_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsLineBreak(c)) continue;
    if (int v = Sextet(c); v >= 0) {
      if (n == 0) group_start = i;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      if (++n == 4) {
        out.push_back(static_cast<std::uint8_t>(acc >> 16));
        out.push_back(static_cast<std::uint8_t>(acc >> 8));
        out.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
        n = 0;
      }
      continue;
    }
    if (c != '=' || n < 2) return fail(i);
    if (n == 2) {  // a second '=' must follow
      std::size_t j = i + 1;
      while (j < text.size() && IsLineBreak(text[j])) ++j;
      if (j == text.size()) return fail(group_start);
      if (text[j] != '=') return fail(j);
      i = j;
    }
    acc <<= 6 * (4 - n);
    out.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (n == 3) out.push_back(static_cast<std::uint8_t>(acc >> 8));
    acc = 0;
    for (++i; i < text.size(); ++i) {
      if (!IsLineBreak(text[i])) return fail(i);
    }
    return out;
  }
  if (n != 0) return fail(group_start);
  return out;
}

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<Key32, Error> DecodeKey32(std::string_view text, std::string_view what) {
  auto bytes = DecodeBase64(text);
  if (!bytes) return std::unexpected(Error::Wrap(fmt::format("decode {}", what), bytes.error()));
  std::size_t n = bytes->size();
  Key32 key{};
  if (n == key.size()) std::copy_n(bytes->begin(), key.size(), key.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (n != key.size()) return std::unexpected(Error::New(fmt::format("{} must be 32 bytes, got {}", what, n)));
  return key;
}

std::expected<Key32, Error> ParsePoPKey(std::string_view text) { return DecodeKey32(text, "pop key"); }

}  // namespace vorn::protocol
