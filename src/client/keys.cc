/*
 * Turns key text into 32 bytes and back. The hexadecimal form is tried first, and everything that
 * does not fit it goes to the Base64 decoder, whose errors are then the ones a caller sees.
 * Reading a key file runs the whole content through the same parser and puts the path in front of
 * the cause.
 */
#include "client/keys.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "protocol/popkey.h"

namespace vorn::client {

namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<protocol::Key32, Error> ParseKey(std::string_view text) {
  text = Trim(text);
  protocol::Key32 key{};
  // The length tells the forms apart: 32 bytes are 64 hex digits but 44 characters of Base64. Text
  // of 64 characters with a non-hex one among them still goes to the decoder, and the partly
  // filled key is dropped.
  if (text.size() == 2 * key.size()) {
    bool hex = true;
    for (std::size_t i = 0; i < key.size() && hex; ++i) {
      int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) hex = false;
      else key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (hex) return key;
  }
  return protocol::DecodeKey32(text, "key");
}

std::expected<protocol::Key32, Error> ReadKeyFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::unexpected(Error::Wrap(fmt::format("key file {}", path),
                                       Error::FromCode(std::error_code(errno, std::system_category()))));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto key = ParseKey(ss.str());
  if (!key) return std::unexpected(Error::Wrap(fmt::format("key file {}", path), key.error()));
  return key;
}

std::string KeyBase64(const protocol::Key32& key) { return protocol::EncodeBase64(key); }

}  // namespace vorn::client
