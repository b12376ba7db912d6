#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/address_key.h"

namespace vorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(const AddressKey& k) {
  std::string s;
  for (std::uint8_t b : k) s += fmt::format("{:02x}", b);
  return s;
}

// Every form of address against the two prefixes the relay uses and the
// edges of the prefix, byte by byte.
TEST(AddressKey, Table) {
  const Bytes v4{192, 0, 2, 1};
  const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  // IPv4-compatible (not mapped) is an IPv6 address like any other.
  const Bytes compat{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1};
  const Bytes v6{0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0xff, 0xee, 0xdd, 0xcc};
  struct Case {
    const char* what;
    Bytes ip;
    unsigned prefix;
    const char* want;
  } cases[] = {
      {"v4 /128", v4, 128, "00000000000000000000ffffc0000201"},
      {"v4 /64: IPv4 is always whole", v4, 64, "00000000000000000000ffffc0000201"},
      {"v4 /0", v4, 0, "00000000000000000000ffffc0000201"},
      {"mapped /128", mapped, 128, "00000000000000000000ffffc0000201"},
      {"mapped /64: still the IPv4 address", mapped, 64, "00000000000000000000ffffc0000201"},
      {"compat /128", compat, 128, "000000000000000000000000c0000201"},
      {"compat /64", compat, 64, "00000000000000000000000000000000"},
      {"v6 /128", v6, 128, "20010db8123456789abcdef0ffeeddcc"},
      {"v6 past 128 counts as 128", v6, 200, "20010db8123456789abcdef0ffeeddcc"},
      {"v6 /127", v6, 127, "20010db8123456789abcdef0ffeeddcc"},
      {"v6 /121", v6, 121, "20010db8123456789abcdef0ffeedd80"},
      {"v6 /120", v6, 120, "20010db8123456789abcdef0ffeedd00"},
      {"v6 /65", v6, 65, "20010db8123456788000000000000000"},
      {"v6 /64", v6, 64, "20010db8123456780000000000000000"},
      {"v6 /63", v6, 63, "20010db8123456780000000000000000"},
      {"v6 /60", v6, 60, "20010db8123456700000000000000000"},
      {"v6 /1", v6, 1, "00000000000000000000000000000000"},
      {"v6 /0", v6, 0, "00000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    auto k = MakeAddressKey(c.ip, c.prefix);
    ASSERT_TRUE(k) << c.what;
    EXPECT_EQ(Hex(*k), c.want) << c.what;
  }
  for (std::size_t n : {0u, 5u, 15u, 17u}) EXPECT_FALSE(MakeAddressKey(Bytes(n, 1), 128).has_value()) << n;
}

// Equal keys hash alike; 4096 neighbouring addresses spread over the
// buckets of a table of that size (a hash that ignored bytes would not).
TEST(AddressKey, Hash) {
  AddressKeyHash h;
  const Bytes v4{192, 0, 2, 1};
  const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  EXPECT_EQ(h(*MakeAddressKey(v4, 128)), h(*MakeAddressKey(mapped, 64)));
  std::set<std::size_t> buckets;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    const Bytes ip{10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    buckets.insert(h(*MakeAddressKey(ip, 128)) % 4099);
  }
  EXPECT_GT(buckets.size(), 2000u);
}

}  // namespace
}  // namespace vorn
