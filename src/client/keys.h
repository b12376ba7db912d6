// Key text forms for the client tools: keys are written in standard Base64
// (44 characters, the form the relay's "--pop-key" takes) and peers may also
// be named by 64 hexadecimal digits. Pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"
#include "protocol/pop.h"

namespace vorn::client {

// A 32-byte key from Base64 or 64 hex digits; surrounding white space is
// ignored. Errors: "key must be 32 bytes, got N", "decode key: <cause>".
std::expected<protocol::Key32, Error> ParseKey(std::string_view text);

// The private key stored in `path` (as genkey prints it). Errors are
// "key file <path>: <cause>".
std::expected<protocol::Key32, Error> ReadKeyFile(const std::string& path);

// Base64 of a key.
std::string KeyBase64(const protocol::Key32& key);

}  // namespace vorn::client
