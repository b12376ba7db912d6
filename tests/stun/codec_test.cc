/*
 * Checks a STUN codec against hand-written byte vectors, a token bucket against fixed time points
 * and a set of metrics against the process registry. Header and Cat assemble the raw datagrams, so
 * the expected bytes do not come from the encoder under test. The codec and bucket tests build
 * their own local state and can run in any order. The metrics test works on process-wide counters:
 * it reads them through one Gather first and increments one only at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "stun/codec.h"
#include "stun/metrics.h"
#include "stun/token_bucket.h"

namespace vorn::stun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The transaction ID of the RFC 5769 sample messages.
constexpr TransactionID kTid{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// Writes the 20-byte header by hand in network byte order: type, length, the cookie 0x2112A442,
// then kTid. The length is whatever the caller passes and is never derived from a body, which lets
// the decode cases claim more or fewer bytes than follow.
Bytes Header(std::uint16_t type, std::uint16_t length) {
  Bytes b{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length), 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), kTid.begin(), kTid.end());
  return b;
}

// Takes the first operand by value and appends to that copy, so the caller's buffer stays as it
// was.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StunCodec, XorMappedAddressVectors) {
  std::array<std::uint8_t, kMaxXorMappedAddressSize> out;

  // 192.0.2.1 port 32853, as 4 bytes and as an IPv4-mapped IPv6 address.
  const Bytes v4{192, 0, 2, 1};
  const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  // Both forms must encode as family 0x01 with a 4-byte address. The port is 32853 = 0x8055, and
  // 0x8055 ^ 0x2112 = 0xA147; the address is XORed with the cookie, so 0xC0 ^ 0x21 = 0xE1 for its
  // first byte.
  for (const Bytes& ip : {v4, mapped}) {
    auto n = XorMappedAddress(ip, 32853, kTid, out);
    ASSERT_TRUE(n.has_value());
    // Only the first *n bytes are compared, because out has no initial value and is larger than an
    // IPv4 result.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + *n), (Bytes{0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43}));
  }

  // 2001:db8:1234:5678:11:2233:4455:6677 port 32853 (RFC 5769, 2.3).
  const Bytes v6{0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  // For IPv6 the XOR key is the cookie followed by the transaction ID. The fifth address byte is
  // the first to meet the ID: 0x12 ^ 0xb7 = 0xa5.
  auto n = XorMappedAddress(v6, 32853, kTid, out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + *n),
            (Bytes{0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe,
                   0xd2, 0xb9, 0xd9}));

  // Covers an empty address and the lengths on either side of 16, so a near miss is refused rather
  // than cut or padded.
  for (std::size_t len : {0u, 5u, 15u, 17u}) {
    auto bad = XorMappedAddress(Bytes(len, 1), 1, kTid, out);
    ASSERT_FALSE(bad.has_value()) << len;
    EXPECT_TRUE(bad.error().Is(ErrBadAddressLength()));
  }
}

TEST(StunCodec, ReplyLayoutAndBufferReuse) {
  const Bytes v4{192, 0, 2, 1};
  const Bytes v6{0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  // The header's length counts only what follows the header: 4 bytes of attribute header plus 8 of
  // value make 12, for 32 bytes in all.
  const Bytes want_v4 =
      Cat(Header(0x0101, 12), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43});

  Reply reply;
  ASSERT_TRUE(reply.Build(kTypeBindingSuccess, kTid, v4, 32853).ok());
  EXPECT_EQ(Bytes(reply.Bytes().begin(), reply.Bytes().end()), want_v4);

  ASSERT_TRUE(reply.Build(kTypeBindingSuccess, kTid, v6, 32853).ok());
  // Copied out because the next Build reuses the same Reply.
  const Bytes got_v6(reply.Bytes().begin(), reply.Bytes().end());
  // 20 bytes of header, 4 of attribute header and 20 of value. This is an ASSERT since the slices
  // below index up to byte 26.
  ASSERT_EQ(got_v6.size(), 44u);
  EXPECT_EQ(Bytes(got_v6.begin(), got_v6.begin() + 20), Header(0x0101, 24));
  EXPECT_EQ(Bytes(got_v6.begin() + 20, got_v6.begin() + 26), (Bytes{0x00, 0x20, 0x00, 0x14, 0x00, 0x02}));

  // A shorter reply after a longer one carries nothing of the longer one.
  TransactionID other{};
  // An ID that shares no byte with kTid, so an ID left over from the build in between would show
  // in the final comparison.
  other.fill(0x5a);
  ASSERT_TRUE(reply.Build(kTypeBindingSuccess, other, v4, 1).ok());
  ASSERT_TRUE(reply.Build(kTypeBindingSuccess, kTid, v4, 32853).ok());
  EXPECT_EQ(Bytes(reply.Bytes().begin(), reply.Bytes().end()), want_v4);

  // A failed build leaves no earlier reply behind to be sent.
  EXPECT_TRUE(reply.Build(kTypeBindingSuccess, kTid, Bytes(5, 0), 1).Is(ErrBadAddressLength()));
  EXPECT_TRUE(reply.Bytes().empty());
}

TEST(StunCodec, DecodeAcceptanceRules) {
  // RFC 5769, 2.1: a binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED,
  // USERNAME (9 bytes, padded), MESSAGE-INTEGRITY and FINGERPRINT.
  const Bytes rfc5769 = Cat(
      Header(0x0001, 0x58),
      {0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65,
       0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1,
       0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20,
       0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5,
       0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf});
  Bytes wrong_cookie = Header(0x0001, 0);
  // Index 7 is the last cookie byte. Flipping its lowest bit shows that a match on the first three
  // bytes is not enough.
  wrong_cookie[7] ^= 1;
  Bytes short19 = Header(0x0001, 0);
  short19.pop_back();

  // One datagram and its expected outcome. The error is held by pointer, so the Err functions must
  // return references to objects that outlive the table.
  struct Case {
    const char* name;
    Bytes datagram;
    const Error* want;  // nullptr: accepted
  };
  // L below is the header's length field. Attributes must fill L exactly, padding included: in "L
  // = 6" a 2-byte value ends at 6, but its padding would reach 8. An L larger than the data is
  // ErrTruncated, while an attribute that overruns L is ErrBadAttribute even when the datagram
  // holds the bytes.
  const std::vector<Case> cases = {
      {"empty header", Header(0x0001, 0), nullptr},
      {"trailing bytes ignored", Cat(Header(0x0001, 0), {1, 2, 3, 4, 5}), nullptr},
      {"rfc5769 request", rfc5769, nullptr},
      {"empty attribute", Cat(Header(0x0001, 4), {0x00, 0x06, 0x00, 0x00}), nullptr},
      {"padding of any value", Cat(Header(0x0001, 12), {0xC0, 0x57, 0x00, 0x05, 1, 2, 3, 4, 5, 0xff, 0xff, 0xff}),
       nullptr},
      {"attribute then trailing junk", Cat(Header(0x0001, 4), {0x00, 0x06, 0x00, 0x00, 9, 9, 9}), nullptr},
      {"19 bytes", short19, &ErrShortMessage()},
      {"wrong cookie", wrong_cookie, &ErrBadCookie()},
      {"length beyond data", Cat(Header(0x0001, 8), {0x00, 0x06, 0x00, 0x00}), &ErrTruncated()},
      {"L = 6", Cat(Header(0x0001, 6), {0x00, 0x06, 0x00, 0x02, 0x61, 0x62}), &ErrBadAttribute()},
      {"L = 2", Cat(Header(0x0001, 2), {0x00, 0x06}), &ErrBadAttribute()},
      {"padded value past L", Cat(Header(0x0001, 8), {0x00, 0x06, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}),
       &ErrBadAttribute()},
      {"value past L", Cat(Header(0x0001, 4), {0x00, 0x06, 0x00, 0x01, 1, 0, 0, 0}), &ErrBadAttribute()},
      {"second attribute header cut", Cat(Header(0x0001, 6), {0x00, 0x06, 0x00, 0x00, 0x00, 0x06}),
       &ErrBadAttribute()},
  };
  for (const Case& c : cases) {
    auto m = Decode(c.datagram);
    if (c.want == nullptr) {
      ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message();
      EXPECT_EQ(m->transaction_id, kTid) << c.name;
      // The view ends at L, not at the end of the datagram: "trailing bytes ignored" has 25 bytes
      // and must give an empty view.
      EXPECT_EQ(m->attributes.size(), m->length) << c.name;
      // The attributes point into the input instead of a copy, so the datagram must outlive the
      // decoded message.
      EXPECT_EQ(m->attributes.data(), c.datagram.data() + kHeaderSize) << c.name;
    } else {
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_TRUE(m.error().Is(*c.want)) << c.name << ": " << m.error().message();
    }
  }
}

// The class sits in type bits 4 and 8, and the 12 method bits are spread around them. 0x3EEF has
// just those two bits clear below bit 14, so it gives method 0xFFF with the request class.
TEST(StunCodec, TypeSplit) {
  struct Case {
    std::uint16_t type;
    std::uint16_t method;
    MessageClass cls;
  };
  for (const Case& c : std::vector<Case>{
           {0x0001, 0x001, MessageClass::kRequest},
           {0x0011, 0x001, MessageClass::kIndication},
           {0x0101, 0x001, MessageClass::kSuccessResponse},
           {0x0111, 0x001, MessageClass::kErrorResponse},
           {0x4001, 0x001, MessageClass::kRequest},  // bits 14 and 15 ignored
           {0xC001, 0x001, MessageClass::kRequest},
           {0x0002, 0x002, MessageClass::kRequest},
           {0x0020, 0x010, MessageClass::kRequest},  // method bit 4 is type bit 5
           {0x0200, 0x080, MessageClass::kRequest},  // method bit 7 is type bit 9
           {0x3EEF, 0xFFF, MessageClass::kRequest},
           {0x3FFF, 0xFFF, MessageClass::kErrorResponse},
       }) {
    const auto got = SplitType(c.type);
    EXPECT_EQ(got.method, c.method) << std::hex << c.type;
    EXPECT_EQ(got.cls, c.cls) << std::hex << c.type;
  }
  // Joining the split parts must restore every 16-bit type except for its top two bits, so 0xC001
  // comes back as 0x0001. The counter is wider than 16 bits because a uint16_t could never exceed
  // 0xFFFF and the loop would not end.
  for (unsigned t = 0; t <= 0xFFFF; ++t) {
    const auto mc = SplitType(static_cast<std::uint16_t>(t));
    ASSERT_EQ(MessageType(mc.method, mc.cls), t & 0x3FFF) << std::hex << t;
  }
}

// The arithmetic is the common bucket's (tests/common); here the fractions.
TEST(StunTokenBucket, FractionalRateAndTokens) {
  const auto t0 = TokenBucket::Clock::now();
  // Five tokens per second with room for ten; the loop empties the bucket without any time
  // passing.
  TokenBucket b(5, 10, t0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.Take(t0)) << i;
  EXPECT_FALSE(b.Take(t0 + 100ms));
  // 0.1 s at 5 per second is half a token. It is still there after the refused Take, so a refusal
  // costs nothing, and 100 ms later the token is whole.
  EXPECT_DOUBLE_EQ(b.Peek(t0 + 100ms), 0.5);
  EXPECT_TRUE(b.Take(t0 + 200ms));
  // An hour would earn 18000 tokens, but the level stops at the capacity of 10.
  EXPECT_DOUBLE_EQ(b.Peek(t0 + 1h), 10);

  TokenBucket fractional(0.5, 1, t0);
  EXPECT_TRUE(fractional.Take(t0));
  // At half a token per second, 1999 ms yields 0.9995 tokens, just short of the one that Take
  // needs.
  EXPECT_FALSE(fractional.Take(t0 + 1999ms));
  EXPECT_TRUE(fractional.Take(t0 + 2s));
}

TEST(StunMetrics, FamiliesAndPreheatedReasons) {
  const StunMetrics& m = Metrics();
  // Each call must return the same object, since the counters are shared by the whole process.
  EXPECT_EQ(&m, &Metrics());

  Error err;
  const auto families = metrics::ProcessRegistry().Gather(&err);
  ASSERT_TRUE(err.ok()) << err.message();
  // Returns families.end() for an unknown name, so each lookup is asserted before the iterator is
  // dereferenced.
  auto find = [&](std::string_view name) {
    return std::find_if(families.begin(), families.end(), [&](const auto& f) { return f.name == name; });
  };

  auto served = find("qel_vorn_stun_bindings_served_total");
  ASSERT_NE(served, families.end());
  EXPECT_EQ(served->type, metrics::Type::kCounter);
  EXPECT_EQ(served->help, "STUN BINDING requests answered with a XOR-MAPPED-ADDRESS reply.");
  ASSERT_EQ(served->samples.size(), 1u);
  EXPECT_TRUE(served->samples[0].labels.empty());

  auto drops = find("qel_vorn_stun_drops_total");
  ASSERT_NE(drops, families.end());
  EXPECT_EQ(drops->type, metrics::Type::kCounter);
  EXPECT_EQ(drops->help, "STUN datagrams dropped silently, by reason.");
  std::vector<std::string> reasons;
  for (const auto& s : drops->samples) {
    ASSERT_EQ(s.labels.size(), 1u);
    EXPECT_EQ(s.labels[0].name, "reason");
    // Holds only while nothing earlier in the process has counted a drop; the increment in this
    // test comes after the check.
    EXPECT_EQ(s.value, 0);
    reasons.push_back(s.labels[0].value);
  }
  // Sorted so that the order of the samples does not matter. The expected lists, here and below,
  // must therefore be alphabetical.
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{"build_error", "malformed", "not_binding", "overflow", "rate_limited"}));

  // Beside the drops: unsent answers, retried read errors and whether the
  // responder serves, each exposed from the start.
  const std::vector<std::pair<std::string, std::vector<std::string>>> others = {
      {"qel_vorn_stun_replies_unsent_total", {"send_buffer_full", "send_error"}},
      {"qel_vorn_stun_read_retries_total",
       {"econnrefused", "ehostunreach", "eintr", "enetunreach", "enobufs", "enomem", "icmp_other"}},
  };
  for (const auto& [name, want] : others) {
    auto f = find(name);
    ASSERT_NE(f, families.end()) << name;
    EXPECT_EQ(f->type, metrics::Type::kCounter) << name;
    std::vector<std::string> got;
    for (const auto& s : f->samples) got.push_back(s.labels.at(0).value);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << name;
  }
  auto serving = find("qel_vorn_stun_serving");
  ASSERT_NE(serving, families.end());
  EXPECT_EQ(serving->type, metrics::Type::kGauge);
  // Only the presence of the single series is checked, not its value.
  ASSERT_EQ(serving->samples.size(), 1u);

  // The kept children are the family's series.
  m.drop_overflow.Inc();
  // The increment through the member must be visible through the label lookup. The count is
  // exactly 1 because every reason was 0 when gathered above.
  EXPECT_EQ(m.drops.WithLabelValues({"overflow"}).Value(), 1u);
  // The remaining members are compared by address, which proves they are the same counter without
  // changing any value.
  EXPECT_EQ(&m.drop_malformed, &m.drops.WithLabelValues({"malformed"}));
  EXPECT_EQ(&m.drop_not_binding, &m.drops.WithLabelValues({"not_binding"}));
  EXPECT_EQ(&m.drop_rate_limited, &m.drops.WithLabelValues({"rate_limited"}));
  EXPECT_EQ(&m.drop_build_error, &m.drops.WithLabelValues({"build_error"}));
  EXPECT_EQ(&m.unsent_send_buffer_full, &m.unsent.WithLabelValues({"send_buffer_full"}));
  EXPECT_EQ(&m.unsent_send_error, &m.unsent.WithLabelValues({"send_error"}));
}

}  // namespace
}  // namespace vorn::stun
