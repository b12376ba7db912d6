/*
 * Builds one 16-byte key form for both IP versions and hashes it; the key starts zeroed, so
 * addresses that share the kept prefix get equal keys.
 */
#include "common/address_key.h"

#include <algorithm>
#include <cstring>

#include "common/seeded_hash.h"

namespace vorn {

std::optional<AddressKey> MakeAddressKey(std::span<const std::uint8_t> ip, unsigned v6_prefix_bits) {
  AddressKey key{};
  if (ip.size() == 4) {
    key[10] = 0xff;
    key[11] = 0xff;
    std::memcpy(key.data() + 12, ip.data(), 4);
    return key;
  }
  if (ip.size() != 16) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMapped, sizeof kMapped) == 0) {
    // IPv4-mapped: the IPv4 address, whole.
    std::memcpy(key.data(), ip.data(), 16);
    return key;
  }
  const unsigned bits = std::min(v6_prefix_bits, 128u);
  std::memcpy(key.data(), ip.data(), bits / 8);
  // For 60 bits, 7 whole bytes are copied and byte 7 is masked with 0xff00 >> 4, whose low byte is
  // 0xf0. At 128 bits the remainder is 0, so ip[16] is not read.
  if (bits % 8 != 0) key[bits / 8] = static_cast<std::uint8_t>(ip[bits / 8] & (0xff00u >> (bits % 8)));
  return key;
}

std::size_t AddressKeyHash::operator()(const AddressKey& key) const noexcept {
  return static_cast<std::size_t>(SeededHash(key));
}

}  // namespace vorn
