#include "relay/admission/allow_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "common/file.h"
#include "protocol/popkey.h"

namespace vorn::relay {

namespace {

// A 32-byte key in padded Base64.
constexpr std::size_t kBase64Len = 44;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key in `token` (no white space in it), or the reason it is none.
std::expected<protocol::PeerKey, Error> ParseKey(std::string_view token) {
  protocol::PeerKey key;
  if (token.size() == 2 * key.size()) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      int hi = HexValue(token[2 * i]);
      int lo = HexValue(token[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        return std::unexpected(Error::New(fmt::format("hex key: invalid digit at byte {}", 2 * i + (hi < 0 ? 0 : 1))));
      }
      key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return key;
  }
  if (token.size() != kBase64Len) {
    return std::unexpected(Error::New(fmt::format(
        "not a key: {} characters, want {} of Base64 or {} hex digits", token.size(), kBase64Len, 2 * key.size())));
  }
  // The common case, a well-formed key, in one library call; anything else
  // goes through the decoder that names what is wrong.
  if (token.back() == '=' && std::all_of(token.begin(), token.end() - 1, IsBase64Char)) {
    std::uint8_t out[33];
    if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(kBase64Len)) ==
        33) {
      std::memcpy(key.data(), out, key.size());
      return key;
    }
  }
  auto decoded = protocol::DecodeKey32(token, "key");
  if (!decoded) return std::unexpected(decoded.error());
  std::memcpy(key.data(), decoded->data(), key.size());
  return key;
}

}  // namespace

AllowList::AllowList(std::vector<protocol::PeerKey> keys) : keys_(std::move(keys)) {
  // Keys are random bytes: their first eight bytes almost always decide.
  std::sort(keys_.begin(), keys_.end(), [](const protocol::PeerKey& a, const protocol::PeerKey& b) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) return std::byteswap(x) < std::byteswap(y);
      return x < y;
    }
    return std::memcmp(a.data() + 8, b.data() + 8, a.size() - 8) < 0;
  });
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  // At most half again the keys' own size is kept spare (the parser
  // reserves by the file's size); beyond that the copy is worth it.
  if (keys_.capacity() > keys_.size() + keys_.size() / 2) keys_.shrink_to_fit();
}

bool AllowList::Contains(const protocol::PeerKey& key) const {
  return std::binary_search(keys_.begin(), keys_.end(), key);
}

std::expected<AllowList, Error> ParseAllowList(std::string_view text, std::string_view name) {
  std::vector<protocol::PeerKey> keys;
  // A line of a key in Base64 with a line end is 45 bytes or more.
  keys.reserve(text.size() / 45 + 1);
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line_no;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto fail = [&](std::string_view reason) {
      return std::unexpected(Error::New(fmt::format("allow-keys {}:{}: {}", name, line_no, reason)));
    };
    if (line.find('\0') != std::string_view::npos) return fail("NUL byte in line");
    std::size_t b = 0;
    while (b < line.size() && IsSpace(line[b])) ++b;
    if (b == line.size() || line[b] == '#') continue;
    std::size_t e = b;
    while (e < line.size() && !IsSpace(line[e])) ++e;
    auto key = ParseKey(line.substr(b, e - b));
    if (!key) return fail(key.error().message());
    keys.push_back(*key);
  }
  return AllowList(std::move(keys));
}

std::expected<AllowList, Error> LoadAllowList(const std::string& path) {
  auto data = ReadWholeFile(path, kMaxAllowListBytes);
  if (!data) {
    std::error_code code = data.error().code();
    if (!code) return std::unexpected(Error::New(fmt::format("allow-keys {}: file larger than {} bytes", path, kMaxAllowListBytes)));
    return std::unexpected(Error::FromCode(code, fmt::format("allow-keys {}: {}", path, code.message())));
  }
  return ParseAllowList(*data, path);
}

}  // namespace vorn::relay
