// The key allow list: the public keys an operator lets register with the
// relay, read from a text file the operator (or the operator's tooling)
// writes.
//
// File format, one entry per line:
//   - a public key in standard Base64 (44 characters with the padding, the
//     form `vorn-cli pubkey` prints) or as 64 hexadecimal digits (either
//     case);
//   - text after the key, separated from it by white space, is a comment;
//   - blank lines (white space only) and lines whose first character other
//     than white space is '#' are ignored;
//   - lines end in LF or CR LF; the last line needs no line end.
// A key listed twice counts once. A file with no key is valid and lets no
// one in.
//
// An AllowList is immutable once built and safe to read from any thread.
// It stores the keys sorted, back to back: 32 bytes per distinct key, and
// a lookup is a binary search (about 20 comparisons for a million keys).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "protocol/frame.h"

namespace vorn::relay {

class AllowList {
 public:
  AllowList() = default;
  // Sorts and de-duplicates `keys`.
  explicit AllowList(std::vector<protocol::PeerKey> keys);

  bool Contains(const protocol::PeerKey& key) const;
  // Distinct keys listed.
  std::size_t size() const { return keys_.size(); }
  // Heap bytes the list holds.
  std::size_t MemoryBytes() const { return keys_.capacity() * sizeof(protocol::PeerKey); }
  // The keys in ascending byte order.
  const std::vector<protocol::PeerKey>& keys() const { return keys_; }

 private:
  std::vector<protocol::PeerKey> keys_;
};

// Parses the text of an allow-list file. `name` names the file in errors,
// which all read "allow-keys NAME:LINE: REASON" for the first bad line
// (lines counted from 1), REASON being one of
//   "not a key: N characters, want 44 of Base64 or 64 hex digits"
//   "decode key: illegal base64 data at input byte N" (N counted in the key)
//   "key must be 32 bytes, got N" (44 characters without the padding)
//   "hex key: invalid digit at byte N"
//   "NUL byte in line"
std::expected<AllowList, Error> ParseAllowList(std::string_view text, std::string_view name);

// The largest allow-list file read: 64 MiB (about 1.4 million keys in
// Base64, one a line, with room for comments).
inline constexpr std::size_t kMaxAllowListBytes = std::size_t{64} << 20;

// Reads and parses the file at `path`. A file that cannot be read gives
// "allow-keys PATH: REASON" with the system's reason ("No such file or
// directory"); one (or a device) that holds more than kMaxAllowListBytes
// gives "allow-keys PATH: file larger than 67108864 bytes". Blocking file
// I/O: never call it on an event loop.
std::expected<AllowList, Error> LoadAllowList(const std::string& path);

}  // namespace vorn::relay
