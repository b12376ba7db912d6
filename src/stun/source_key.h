// The keys under which the responder rate-limits a source address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vorn::stun {

// A source address as the responder's table keys it: 16 bytes, an IPv4
// address (also one that arrived IPv4-mapped) in its IPv4-mapped IPv6 form
// ::ffff:a.b.c.d, so that both forms of one IPv4 peer share a key. No port,
// no zone.
using SourceKey = std::array<std::uint8_t, 16>;

// The key of `ip` (4 or 16 bytes); nothing for any other length.
std::optional<SourceKey> MakeSourceKey(std::span<const std::uint8_t> ip);

// Hashes a key with a seed drawn once per process from the system's random
// source, so that senders, who choose their addresses, cannot predict which
// keys share a bucket of the table. Thread-safe.
struct SourceKeyHash {
  std::size_t operator()(const SourceKey& key) const noexcept;
};

}  // namespace vorn::stun
