// A hash for table keys that remote peers choose (the relay's registry keys,
// the STUN responder's source addresses): the bytes are mixed with a seed
// drawn once per process from the system's random source, so that a peer
// cannot predict which keys share a bucket. Thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace vorn {

std::uint64_t SeededHash(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace vorn
