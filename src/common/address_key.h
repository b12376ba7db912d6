// The key under which a table counts or limits a source address: the STUN
// responder's rate limiter (each address on its own, IPv6 /128) and the
// relay's connections per address (IPv6 by its /64 prefix). Pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vorn {

// 16 bytes. An IPv4 address, also one written IPv4-mapped (::ffff:a.b.c.d),
// is kept whole in its IPv4-mapped form, so that both forms of one IPv4 peer
// share a key; an IPv6 address is kept to its first `v6_prefix_bits` bits,
// the rest zero. No port, no zone.
using AddressKey = std::array<std::uint8_t, 16>;

// The key of `ip` (4 or 16 bytes, network order) with IPv6 addresses cut to
// `v6_prefix_bits` (0 to 128; more counts as 128); nothing for another
// length. An IPv6 key never equals an IPv4 one: only an IPv4-mapped address
// has that form, and it is kept whole whatever the prefix.
std::optional<AddressKey> MakeAddressKey(std::span<const std::uint8_t> ip, unsigned v6_prefix_bits);

// Hashes a key with a seed drawn once per process from the system's random
// source, so that senders, who choose their addresses within their
// prefixes, cannot predict which keys share a bucket of the table.
// Thread-safe.
struct AddressKeyHash {
  std::size_t operator()(const AddressKey& key) const noexcept;
};

}  // namespace vorn
