/*
 * Checks the wire form of frames: a seven-byte header made of four magic bytes, a type byte and a
 * 16-bit length with its high byte first, followed by the payload. Encoding is compared with
 * literal bytes, headers are written and parsed back, and the REGISTER and proof payloads are
 * parsed at and around their accepted lengths. Rejections are compared by exact message text, so
 * rewording an error breaks these tests.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>


namespace vorn::protocol {
namespace {

using B = std::vector<std::uint8_t>;

B Concat(const std::vector<B>& parts) {
  B out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

PeerKey Key(std::uint8_t fill) {
  PeerKey k;
  k.fill(fill);
  return k;
}

TEST(FrameEncode, WireBytes) {
  struct Case {
    const char* name;
    std::uint8_t type;
    B a, b;
    B want;
  };
  // The length counts both parts but not the header: in the recv row 32 key bytes and 2 data bytes
  // give 34, written 0x00, 0x22.
  std::vector<Case> cases = {
      {"pong", kPong, {}, {}, {0xDE, 0x12, 0xFE, 0x34, 0x06, 0x00, 0x00}},
      {"ack without region", kRegisterAck, {}, {}, {0xDE, 0x12, 0xFE, 0x34, 0x02, 0x00, 0x00}},
      {"ack with region", kRegisterAck, {'e', 'u', '1'}, {}, {0xDE, 0x12, 0xFE, 0x34, 0x02, 0x00, 0x03, 'e', 'u', '1'}},
      {"recv", kRecv, B(32, 0x11), {7, 8}, Concat({{0xDE, 0x12, 0xFE, 0x34, 0x04, 0x00, 0x22}, B(32, 0x11), {7, 8}})},
      {"empty first part", kEchoReply, {}, {1, 2}, {0xDE, 0x12, 0xFE, 0x34, 0x0B, 0x00, 0x02, 1, 2}},
  };
  for (auto& c : cases) {
    OwnedFrame f = OwnedFrame::Make(c.type, c.a, c.b);
    EXPECT_EQ(B(f.data(), f.data() + f.size()), c.want) << c.name;
  }
}

TEST(FrameEncode, LargestPayload) {
  // A RECV of the largest SEND's data (65503 bytes) fills the length field.
  B data(kMaxRecvData, 7);
  OwnedFrame f = OwnedFrame::Make(kRecv, Key(1), data);
  ASSERT_EQ(f.size(), kHeaderLen + kMaxPayload);
  // Bytes 5 and 6 are the length. The 32-byte key and 65503 data bytes add up to 65535, so both
  // must be 0xFF.
  EXPECT_EQ(f.data()[5], 0xFF);
  EXPECT_EQ(f.data()[6], 0xFF);
  EXPECT_EQ(f.data()[f.size() - 1], 7);
}

TEST(FrameHeader, ParseAndPut) {
  for (std::uint8_t type : {0, 1, 12, 13, 255}) {
    // 256 is written as 0x01, 0x00; a parser that swapped the two bytes would return 1.
    for (std::size_t len : {0u, 1u, 256u, 65535u}) {
      std::uint8_t h[kHeaderLen];
      PutHeader(h, type, len);
      auto got = ParseHeader(std::span<const std::uint8_t, kHeaderLen>(h, kHeaderLen));
      ASSERT_TRUE(got) << int(type) << "/" << len;
      EXPECT_EQ(got->type, type);
      EXPECT_EQ(got->length, len);
    }
  }
  // The magic in the wrong byte order, or one bit off, is the one bad-magic
  // value.
  for (B bad : {B{0x34, 0xFE, 0x12, 0xDE, 1, 0, 0}, B{0xDE, 0x12, 0xFE, 0x35, 1, 0, 0}}) {
    auto got = ParseHeader(std::span<const std::uint8_t, kHeaderLen>(bad.data(), kHeaderLen));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrBadMagic());
    EXPECT_EQ(got.error().message(), "vorn: bad magic");
  }
}

TEST(RegisterPayload, Table) {
  struct Case {
    std::size_t len;
    int last;  // -1: leave the key bytes
    bool ok;
    bool wants_pop;
    std::string err;
  };
  // A 33rd byte is accepted only as 1. Zero does not mean "no capability": a client without it
  // sends 32 bytes.
  std::vector<Case> cases = {
      {32, -1, true, false, ""},
      {33, 1, true, true, ""},
      {33, 0, false, false, "vorn: malformed REGISTER payload: unknown capability byte 0x0"},
      {33, 2, false, false, "vorn: malformed REGISTER payload: unknown capability byte 0x2"},
      {33, 0xFF, false, false, "vorn: malformed REGISTER payload: unknown capability byte 0xff"},
      {31, -1, false, false, "vorn: REGISTER payload length 31 not valid (want 32 or 33)"},
      {0, -1, false, false, "vorn: REGISTER payload length 0 not valid (want 32 or 33)"},
      {34, -1, false, false, "vorn: REGISTER payload length 34 not valid (want 32 or 33)"},
  };
  for (auto& c : cases) {
    B p(c.len);
    // Distinct byte values make a shifted or misordered key copy show up in the comparison below.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i + 1);
    // back() needs a non-empty payload, so the row of length 0 must keep last at -1.
    if (c.last >= 0) p.back() = static_cast<std::uint8_t>(c.last);
    auto r = ParseRegisterPayload(p);
    ASSERT_EQ(r.has_value(), c.ok) << c.len << "/" << c.last;
    if (c.ok) {
      EXPECT_EQ(r->wants_pop, c.wants_pop);
      EXPECT_EQ(B(r->key.begin(), r->key.end()), B(p.begin(), p.begin() + 32));
    } else {
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(RegisterProof, Lengths) {
  for (std::size_t n : {31u, 33u, 0u}) {
    auto r = DecodeRegisterProof(B(n, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "vorn: proof payload len " + std::to_string(n) + ", want 32");
  }
  auto ok = DecodeRegisterProof(B(32, 9));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[31], 9);
}

}  // namespace
}  // namespace vorn::protocol
