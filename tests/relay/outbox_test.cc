// The data queue's byte layout: what Take hands out must be exactly the
// stream encoding of the queued frames, in order, whatever the block
// boundaries, and bytes in flight must survive later appends.
#include "relay/outbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/frame.h"

namespace vorn::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

Bytes Encode(std::uint8_t type, const Bytes& a, const Bytes& b) {
  auto f = protocol::OwnedFrame::Make(type, a, b);
  return Bytes(f.data(), f.data() + f.size());
}

Bytes Flatten(const std::vector<asio::const_buffer>& bufs) {
  Bytes out;
  for (const auto& b : bufs) {
    auto p = static_cast<const std::uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
  }
  return out;
}

struct Appended {
  std::uint8_t type;
  Bytes a, b;
};

// Sizes around the block capacities, an empty payload and the largest one.
const std::vector<Appended>& Frames() {
  static const std::vector<Appended> frames = [] {
    std::vector<Appended> v;
    const std::size_t sizes[] = {0, 1, 64, 1024, 4091, 4096, 9000, 30000, 65535 - 32, 700, 65535 - 32, 3};
    std::uint8_t seed = 1;
    for (std::size_t n : sizes) {
      v.push_back({protocol::kRecv, Pattern(32, seed), Pattern(n, static_cast<std::uint8_t>(seed + 100))});
      ++seed;
    }
    v.push_back({protocol::kEchoReply, Pattern(17, 9), {}});
    return v;
  }();
  return frames;
}

TEST(Outbox, TakeYieldsTheStreamEncodingInOrderForAnyByteLimit) {
  Bytes want;
  for (const auto& f : Frames()) {
    Bytes e = Encode(f.type, f.a, f.b);
    want.insert(want.end(), e.begin(), e.end());
  }
  for (std::size_t limit : {std::size_t{1}, std::size_t{5000}, std::size_t{70000}, std::size_t{1} << 30}) {
    SCOPED_TRACE(limit);
    Outbox box(Frames().size());
    for (const auto& f : Frames()) box.Append(f.type, f.a, f.b);
    EXPECT_TRUE(box.full());
    Bytes got;
    std::size_t frames = 0;
    while (!box.empty()) {
      std::vector<asio::const_buffer> bufs;
      std::size_t n = box.Take(limit, bufs);
      ASSERT_GT(n, 0u);
      frames += n;
      Bytes part = Flatten(bufs);
      got.insert(got.end(), part.begin(), part.end());
      box.Done();
    }
    EXPECT_EQ(frames, Frames().size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(box.blocks(), 0u) << "an empty queue keeps no block";
  }
}

TEST(Outbox, BytesInFlightSurviveAppendsAndTakenFramesFreeTheirSlots) {
  Outbox box(4);
  Bytes key = Pattern(32, 3);
  Bytes d1 = Pattern(100, 1), d2 = Pattern(200, 2), d3 = Pattern(300, 3);
  box.Append(protocol::kRecv, key, d1);
  box.Append(protocol::kRecv, key, d2);

  std::vector<asio::const_buffer> inflight;
  ASSERT_EQ(box.Take(1 << 20, inflight), 2u);
  const Bytes taken = Flatten(inflight);
  EXPECT_EQ(box.size(), 0u) << "taken frames no longer count against the bound";

  // Appends land in the same block while the writer still reads the taken
  // bytes: those must not move or change.
  for (int i = 0; i < 4; ++i) box.Append(protocol::kRecv, key, d3);
  EXPECT_TRUE(box.full());
  EXPECT_EQ(Flatten(inflight), taken);
  box.Done();
  EXPECT_GE(box.blocks(), 1u) << "queued frames keep their block";

  std::vector<asio::const_buffer> next;
  ASSERT_EQ(box.Take(1 << 20, next), 4u);
  Bytes want;
  for (int i = 0; i < 4; ++i) {
    Bytes e = Encode(protocol::kRecv, key, d3);
    want.insert(want.end(), e.begin(), e.end());
  }
  EXPECT_EQ(Flatten(next), want);
  box.Done();
  EXPECT_EQ(box.blocks(), 0u);
  EXPECT_TRUE(box.empty());
}

TEST(Outbox, DoneFreesBlocksTakenCompletelyAndKeepsTheRest) {
  Outbox box(64);
  Bytes key = Pattern(32, 5);
  Bytes big = Pattern(60000, 6);
  for (int i = 0; i < 5; ++i) box.Append(protocol::kRecv, key, big);  // one block each
  EXPECT_EQ(box.blocks(), 5u);
  std::vector<asio::const_buffer> bufs;
  EXPECT_EQ(box.Take(100000, bufs), 2u);  // whole blocks up to the limit
  box.Done();
  EXPECT_EQ(box.blocks(), 3u);
  EXPECT_EQ(box.size(), 3u);
}

}  // namespace
}  // namespace vorn::relay
