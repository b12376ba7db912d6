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

// A 32-byte key given in Base64, named `what` in the errors: "decode
// <what>: <decoder error>" and "<what> must be 32 bytes, got N". The
// decoded bytes are wiped from memory once copied.
std::expected<Key32, Error> DecodeKey32(std::string_view text, std::string_view what);

// The 32-byte private key in `text`: DecodeKey32(text, "pop key").
std::expected<Key32, Error> ParsePoPKey(std::string_view text);

}  // namespace vorn::protocol
