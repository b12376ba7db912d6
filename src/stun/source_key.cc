/*
 * Packs a 4- or 16-byte address into a fixed 16-byte key and hashes that key for the responder's
 * table.
 */
#include "stun/source_key.h"

#include <cstring>

#include "common/seeded_hash.h"

namespace vorn::stun {

std::optional<SourceKey> MakeSourceKey(std::span<const std::uint8_t> ip) {
  SourceKey key{};
  if (ip.size() == 4) {
    key[10] = 0xFF;
    key[11] = 0xFF;
    std::memcpy(key.data() + 12, ip.data(), 4);
    return key;
  }
  if (ip.size() != 16) return std::nullopt;
  std::memcpy(key.data(), ip.data(), 16);
  return key;
}

std::size_t SourceKeyHash::operator()(const SourceKey& key) const noexcept {
  return static_cast<std::size_t>(SeededHash(key));
}

}  // namespace vorn::stun
