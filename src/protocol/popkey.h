// The relay's proof-of-possession private key as configured: standard Base64
// text (RFC 4648 alphabet with '+' and '/', '=' padding required) of exactly
// 32 bytes. The key text is a secret: no error text ever contains it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "protocol/pop.h"

namespace vorn::protocol {

// Decodes standard, padded Base64. CR and LF are skipped wherever they
// appear. A malformed text gives "illegal base64 data at input byte N"; see
// popkey.cc for which N.
std::expected<std::vector<std::uint8_t>, Error> DecodeBase64(std::string_view text);

// Standard Base64 with '=' padding and no line breaks.
std::string EncodeBase64(std::span<const std::uint8_t> data);

// The 32-byte private key in `text`. Errors: "decode pop key: <decoder
// error>" and "pop key must be 32 bytes, got N".
std::expected<Key32, Error> ParsePoPKey(std::string_view text);

}  // namespace vorn::protocol
