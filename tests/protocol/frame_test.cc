#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <deque>

namespace vorn::protocol {
namespace {

using B = std::vector<std::uint8_t>;

// A source that hands out scripted chunks, then the end of the stream.
class ChunkSource final : public Source {
 public:
  explicit ChunkSource(std::deque<B> chunks) : chunks_(std::move(chunks)) {}
  std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buf) override {
    ++reads;
    if (chunks_.empty()) return std::unexpected(ErrEOF());
    B& c = chunks_.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + static_cast<long>(n));
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  std::size_t left() const {
    std::size_t n = 0;
    for (auto& c : chunks_) n += c.size();
    return n;
  }
  int reads = 0;

 private:
  std::deque<B> chunks_;
};

// A sink that records each write call separately and can fail on the n-th.
class RecordingSink final : public Sink {
 public:
  Error Write(Bytes data) override {
    if (static_cast<int>(writes.size()) == fail_at) return Error::New("sink broke");
    writes.emplace_back(data.begin(), data.end());
    return {};
  }
  std::vector<B> writes;
  int fail_at = -1;
};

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
    std::function<Error(Sink&)> encode;
    B want;
  };
  B key(32, 0xAA);
  std::vector<Case> cases = {
      {"pong", [](Sink& s) { return EncodePong(s); }, {0xDE, 0x12, 0xFE, 0x34, 0x06, 0x00, 0x00}},
      {"echo busy", [](Sink& s) { return EncodeEchoBusy(s); }, {0xDE, 0x12, 0xFE, 0x34, 0x0C, 0x00, 0x00}},
      {"ack without region", [](Sink& s) { return EncodeRegisterAck(s, ""); }, {0xDE, 0x12, 0xFE, 0x34, 0x02, 0x00, 0x00}},
      {"ack with region", [](Sink& s) { return EncodeRegisterAck(s, "eu1"); },
       {0xDE, 0x12, 0xFE, 0x34, 0x02, 0x00, 0x03, 'e', 'u', '1'}},
      {"error", [](Sink& s) { return EncodeError(s, "x"); }, {0xDE, 0x12, 0xFE, 0x34, 0x07, 0x00, 0x01, 'x'}},
      {"echo reply", [](Sink& s) { B p{1, 2}; return EncodeEchoReply(s, p); },
       {0xDE, 0x12, 0xFE, 0x34, 0x0B, 0x00, 0x02, 1, 2}},
  };
  for (auto& c : cases) {
    RecordingSink sink;
    ASSERT_FALSE(c.encode(sink)) << c.name;
    EXPECT_EQ(Concat(sink.writes), c.want) << c.name;
    // Header and a non-empty payload go out in two writes; an empty one in one.
    EXPECT_EQ(sink.writes.size(), c.want.size() > kHeaderLen ? 2u : 1u) << c.name;
  }
}

TEST(FrameEncode, RecvAndChallengeLayout) {
  RecordingSink sink;
  B data(100, 0x55);
  ASSERT_FALSE(EncodeRecv(sink, Key(0x11), data));
  B got = Concat(sink.writes);
  ASSERT_EQ(got.size(), 7u + 132u);
  EXPECT_EQ(got[4], kRecv);
  EXPECT_EQ(got[5], 0x00);
  EXPECT_EQ(got[6], 0x84);
  EXPECT_EQ(B(got.begin() + 7, got.begin() + 39), B(32, 0x11));
  EXPECT_EQ(B(got.begin() + 39, got.end()), data);

  RecordingSink ch;
  std::array<std::uint8_t, 32> pub, nonce;
  pub.fill(1);
  nonce.fill(2);
  ASSERT_FALSE(EncodeRegisterChallenge(ch, pub, nonce));
  got = Concat(ch.writes);
  ASSERT_EQ(got.size(), 71u);
  EXPECT_EQ(got[4], kRegisterChallenge);
  EXPECT_EQ(got[5], 0x00);
  EXPECT_EQ(got[6], 0x40);
  EXPECT_EQ(B(got.begin() + 7, got.begin() + 39), B(32, 1));
  EXPECT_EQ(B(got.begin() + 39, got.end()), B(32, 2));
}

TEST(FrameEncode, SizeLimits) {
  RecordingSink sink;
  B max(65535, 7);
  ASSERT_FALSE(EncodeFrame(sink, kEcho, max));
  EXPECT_EQ(sink.writes[0][5], 0xFF);
  EXPECT_EQ(sink.writes[0][6], 0xFF);

  RecordingSink over;
  B big(65536, 7);
  Error e = EncodeFrame(over, kEcho, big);
  EXPECT_EQ(e.message(), "vorn: payload too large (65536 > 65535)");
  EXPECT_TRUE(over.writes.empty());

  RecordingSink recv;
  B d503(65503, 1);
  ASSERT_FALSE(EncodeRecv(recv, Key(1), d503));
  EXPECT_EQ(recv.writes[0][5], 0xFF);
  EXPECT_EQ(recv.writes[0][6], 0xFF);
  RecordingSink recv2;
  B d504(65504, 1);
  EXPECT_EQ(EncodeRecv(recv2, Key(1), d504).message(), "vorn: payload too large for RECV (65504)");
  EXPECT_TRUE(recv2.writes.empty());
}

TEST(FrameEncode, SinkErrors) {
  RecordingSink header_fails;
  header_fails.fail_at = 0;
  EXPECT_EQ(EncodeError(header_fails, "abc").message(), "sink broke");
  EXPECT_TRUE(header_fails.writes.empty());

  RecordingSink payload_fails;
  payload_fails.fail_at = 1;
  EXPECT_EQ(EncodeError(payload_fails, "abc").message(), "sink broke");
  EXPECT_EQ(payload_fails.writes.size(), 1u);
}

TEST(FrameDecode, FramesAndBoundaries) {
  // Two frames back to back, delivered in awkward pieces: the decoder reads
  // exactly one frame each time and nothing of the next.
  B wire = {0xDE, 0x12, 0xFE, 0x34, 0x05, 0x00, 0x00,           // PING, empty
            0xDE, 0x12, 0xFE, 0x34, 0xFF, 0x00, 0x03, 9, 8, 7};  // type 255
  ChunkSource src({B(wire.begin(), wire.begin() + 3), B(wire.begin() + 3, wire.begin() + 12),
                   B(wire.begin() + 12, wire.end())});
  auto f1 = DecodeFrame(src);
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->type, kPing);
  EXPECT_TRUE(f1->payload.empty());
  EXPECT_EQ(src.left(), 10u);
  auto f2 = DecodeFrame(src);
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->type, 255);
  EXPECT_EQ(f2->payload, (B{9, 8, 7}));
  auto f3 = DecodeFrame(src);
  ASSERT_FALSE(f3);
  EXPECT_EQ(f3.error(), ErrEOF());
}

TEST(FrameDecode, EndOfStreamCases) {
  B header5 = {0xDE, 0x12, 0xFE, 0x34, 0x03, 0x00, 0x05};
  struct Case {
    const char* name;
    B bytes;
    std::string want;
  };
  std::vector<Case> cases = {
      {"nothing", {}, "EOF"},
      {"part of header", {0xDE, 0x12, 0xFE}, "unexpected EOF"},
      {"header then end", header5, "EOF"},
      {"header and part payload", Concat({header5, {1, 2, 3}}), "unexpected EOF"},
      {"bad magic", {0x34, 0xFE, 0x12, 0xDE, 0x01, 0x00, 0x02, 1, 2}, "vorn: bad magic"},
  };
  for (auto& c : cases) {
    std::deque<B> chunks;
    if (!c.bytes.empty()) chunks.push_back(c.bytes);
    ChunkSource src(chunks);
    auto f = DecodeFrame(src);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().message(), c.want) << c.name;
  }
  // The end-of-stream errors are the shared sentinels callers test for.
  ChunkSource partial(std::deque<B>{B{0xDE}});
  EXPECT_TRUE(DecodeFrame(partial).error().Is(ErrUnexpectedEOF()));
  // Bad magic is one value and leaves the payload unread.
  ChunkSource bad({{0x34, 0xFE, 0x12, 0xDE, 0x01, 0x00, 0x02, 1, 2}});
  EXPECT_EQ(DecodeFrame(bad).error(), ErrBadMagic());
  EXPECT_EQ(bad.left(), 2u);
}

TEST(FrameDecode, SourceErrorPassesThrough) {
  class Failing final : public Source {
   public:
    std::expected<std::size_t, Error> Read(std::span<std::uint8_t>) override {
      return std::unexpected(ErrTimeout());
    }
  } src;
  auto f = DecodeFrame(src);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), ErrTimeout());
}

TEST(RegisterPayload, Table) {
  struct Case {
    std::size_t len;
    int last;  // -1: leave the key bytes
    bool ok;
    bool wants_pop;
    std::string err;
  };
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
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i + 1);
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

TEST(OwnedFrame, MatchesStreamEncoding) {
  B data = {1, 2, 3};
  PeerKey from = Key(0x42);
  OwnedFrame f = OwnedFrame::Make(kRecv, from, data);
  RecordingSink sink;
  ASSERT_FALSE(EncodeRecv(sink, from, data));
  EXPECT_EQ(B(f.data(), f.data() + f.size()), Concat(sink.writes));
}

}  // namespace
}  // namespace vorn::protocol
