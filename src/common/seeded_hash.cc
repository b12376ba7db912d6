/*
 * Hashes bytes in eight-byte words, chaining each into a state that starts from a seed drawn once
 * per process, so results must not be stored or compared across processes.
 */
#include "common/seeded_hash.h"

#include <chrono>
#include <cstring>
#include <random>

namespace vorn {

namespace {

std::uint64_t Seed() noexcept {
  static const std::uint64_t seed = [] {
    std::uint64_t s = 0x9e3779b97f4a7c15ULL;
    // random_device may throw, which would end the process if it left this noexcept function.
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

std::uint64_t Mix(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

std::uint64_t SeededHash(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t h = Seed();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, bytes.data() + i, 8);
    h = Mix(h ^ x) + 0x9e3779b97f4a7c15ULL;
  }
  if (i < bytes.size()) {
    // The one to seven bytes left are padded with zeros; mixing in the length tells the input 01
    // from 01 00.
    std::uint64_t x = 0;
    std::memcpy(&x, bytes.data() + i, bytes.size() - i);
    h = Mix(h ^ x ^ (static_cast<std::uint64_t>(bytes.size()) << 56)) + 0x9e3779b97f4a7c15ULL;
  }
  return h;
}

}  // namespace vorn
