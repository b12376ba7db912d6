// Reading a whole file, for the settings the relay reads again while it
// runs (the TLS certificate pair, the key allow list).
//
// Blocking: call it from a thread or loop that serves no client.
// Thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "common/error.h"

namespace vorn {

// The whole file at `path`, at most `max_bytes` bytes. Errors:
// "open PATH: <reason>" and "read PATH: <reason>" (keeping the system
// error as Code()), and "read PATH: file larger than <max_bytes> bytes"
// for a file, or a device, that holds more.
[[nodiscard]] std::expected<std::string, Error> ReadWholeFile(const std::string& path, std::size_t max_bytes);

}  // namespace vorn
