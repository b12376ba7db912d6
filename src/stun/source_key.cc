#include "stun/source_key.h"

#include <chrono>
#include <cstring>
#include <random>


namespace vorn::stun {

namespace {

std::uint64_t Seed() {
  static const std::uint64_t seed = [] {
    std::uint64_t s = 0x9e3779b97f4a7c15ULL;
    try {
      std::random_device rd;
      s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
      s ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return s;
  }();
  return seed;
}

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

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
  std::uint64_t w[2];
  std::memcpy(w, key.data(), sizeof w);
  std::uint64_t h = Seed();
  for (std::uint64_t x : w) h = Mix(h ^ x) + 0x9e3779b97f4a7c15ULL;
  return static_cast<std::size_t>(h);
}

}  // namespace vorn::stun
