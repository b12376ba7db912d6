// The backplane's encoding and its key table, without NATS: which inputs
// decode (and to what), which are refused; the newest-registration-wins
// rules; forgetting a relay; the anti-entropy walk; the cap on remote
// claims; and lookups racing changes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backplane/codec.h"
#include "backplane/key_table.h"

namespace vorn::backplane {
namespace {

using Bytes = std::vector<std::uint8_t>;

PeerKey Key(std::uint8_t fill) {
  PeerKey k;
  k.fill(fill);
  return k;
}

Bytes Header(std::uint8_t version, std::uint8_t kind, RelayId relay) {
  Bytes b{version, kind};
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(relay >> (8 * i)));
  return b;
}

Bytes FrameBytes(std::uint8_t from, std::uint8_t to, std::size_t len, std::size_t claimed_len) {
  Bytes b(32, from);
  b.insert(b.end(), 32, to);
  b.push_back(static_cast<std::uint8_t>(claimed_len >> 8));
  b.push_back(static_cast<std::uint8_t>(claimed_len));
  for (std::size_t i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BackplaneCodec, WrittenMessagesDecodeToWhatWasWritten) {
  Writer w(Kind::kBatch, 0x0102030405060708);
  Bytes big(kMaxFrameData, 0xab);
  w.AddFrame(Key(1), Key(2), {});
  w.AddFrame(Key(3), Key(4), big);
  w.AddFrame(Key(5), Key(6), Bytes{9, 8, 7});
  Bytes msg = w.Take();
  EXPECT_EQ(w.records(), 0u);
  EXPECT_EQ(w.size(), kHeaderSize);
  auto m = Decode(msg);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kind, Kind::kBatch);
  EXPECT_EQ(m->relay, 0x0102030405060708u);
  ASSERT_EQ(m->frames.size(), 3u);
  EXPECT_EQ(m->frames[0].from, Key(1));
  EXPECT_EQ(m->frames[0].to, Key(2));
  EXPECT_TRUE(m->frames[0].data.empty());
  EXPECT_TRUE(std::ranges::equal(m->frames[1].data, big));
  EXPECT_TRUE(std::ranges::equal(m->frames[2].data, Bytes{9, 8, 7}));
  // The writer starts the next message of the same kind and relay.
  w.AddFrame(Key(7), Key(8), Bytes{1});
  auto again = Decode(w.Take());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->relay, 0x0102030405060708u);
  EXPECT_EQ(again->frames.at(0).from, Key(7));

  Writer p(Kind::kPresence, 7);
  p.AddUpdate(Op::kClaim, Key(1), 0xfedcba9876543210);
  p.AddUpdate(Op::kRelease, Key(2), 5);
  p.AddUpdate(Op::kDisclaim, Key(3), 6);
  auto pm = Decode(p.Take());
  ASSERT_TRUE(pm);
  ASSERT_EQ(pm->updates.size(), 3u);
  EXPECT_EQ(pm->updates[2].op, Op::kDisclaim);
  EXPECT_EQ(pm->updates[0].op, Op::kClaim);
  EXPECT_EQ(pm->updates[0].key, Key(1));
  EXPECT_EQ(pm->updates[0].time_ns, 0xfedcba9876543210u);
  EXPECT_EQ(pm->updates[1].op, Op::kRelease);
  EXPECT_EQ(pm->updates[1].time_ns, 5u);

  for (Kind k : {Kind::kHeartbeat, Kind::kSyncRequest}) {
    auto hm = Decode(Encode(k, 9));
    ASSERT_TRUE(hm);
    EXPECT_EQ(hm->kind, k);
    EXPECT_EQ(hm->relay, 9u);
  }
  EXPECT_THROW(Writer(Kind::kBatch, 1).AddFrame(Key(1), Key(2), Bytes(kMaxFrameData + 1)), std::length_error);
}

TEST(BackplaneCodec, MalformedMessagesAreRefused) {
  const Bytes claim = Cat({{1}, Bytes(32, 1), Bytes(8, 0)});
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"short header", Bytes{1, 1, 0, 0, 0}},
      {"unknown version", Cat({Header(2, 3, 1)})},
      {"unknown kind", Cat({Header(1, 9, 1)})},
      {"kind 0", Cat({Header(1, 0, 1)})},
      {"relay id 0", Cat({Header(1, 3, 0)})},
      {"empty batch", Cat({Header(1, 1, 1)})},
      {"truncated frame header", Cat({Header(1, 1, 1), Bytes(65, 0)})},
      {"truncated frame data", Cat({Header(1, 1, 1), FrameBytes(1, 2, 3, 4)})},
      {"second frame truncated", Cat({Header(1, 1, 1), FrameBytes(1, 2, 3, 3), FrameBytes(1, 2, 0, 1)})},
      {"frame data too long", Cat({Header(1, 1, 1), FrameBytes(1, 2, kMaxFrameData + 1, kMaxFrameData + 1)})},
      {"empty presence", Cat({Header(1, 2, 1)})},
      {"truncated presence record", Cat({Header(1, 2, 1), claim, Bytes(40, 0)})},
      {"unknown presence op", Cat({Header(1, 2, 1), Bytes{4}, Bytes(40, 0)})},
      {"presence op 0", Cat({Header(1, 2, 1), Bytes{0}, Bytes(40, 0)})},
      {"heartbeat with bytes", Cat({Header(1, 3, 1), Bytes{0}})},
      {"sync request with bytes", Cat({Header(1, 4, 1), claim})},
      {"too large", Cat({Header(1, 1, 1), Bytes(kMaxMessage, 0)})},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.bytes);
    EXPECT_FALSE(m) << c.name;
    if (!m) {
      EXPECT_TRUE(m.error().message().starts_with("backplane: malformed message: ")) << c.name;
    }
  }
  // The edges that are allowed: the largest data, a claim record exactly.
  EXPECT_TRUE(Decode(Cat({Header(1, 1, 1), FrameBytes(1, 2, kMaxFrameData, kMaxFrameData)})));
  EXPECT_TRUE(Decode(Cat({Header(1, 2, 1), claim})));
}

constexpr RelayId kSelf = 100;
constexpr RelayId kOther = 200;
constexpr RelayId kThird = 50;

TEST(BackplaneKeyTable, NewestRegistrationWins) {
  KeyTable t(kSelf, 16);
  const PeerKey k = Key(1);
  // Local, then an older remote claim: kept, and the caller re-announces.
  ASSERT_EQ(t.ClaimLocal(k, {10, kSelf}), KeyTable::Local::kHeld);
  auto r = t.ClaimRemote(k, {9, kOther});
  EXPECT_EQ(r.what, KeyTable::Remote::kLocalNewer);
  EXPECT_EQ(r.local, (Stamp{10, kSelf}));
  EXPECT_FALSE(t.Lookup(k));
  // The same time from a relay with a greater id is newer: taken over.
  r = t.ClaimRemote(k, {10, kOther});
  EXPECT_EQ(r.what, KeyTable::Remote::kTakenOver);
  EXPECT_EQ(r.local, (Stamp{10, kSelf}));
  EXPECT_EQ(t.Lookup(k), kOther);
  EXPECT_EQ(t.local_count(), 0u);
  EXPECT_EQ(t.remote_count(), 1u);
  // An older local registration (one that was frozen) cannot take it back;
  // its release then changes nothing.
  EXPECT_EQ(t.ClaimLocal(k, {9, kSelf}), KeyTable::Local::kSuperseded);
  EXPECT_FALSE(t.ReleaseLocal(k, {9, kSelf}));
  EXPECT_EQ(t.Lookup(k), kOther);
  // A re-announce of the same claim, or an older one from a third relay,
  // changes nothing; a newer one moves the key.
  EXPECT_EQ(t.ClaimRemote(k, {10, kOther}).what, KeyTable::Remote::kUnchanged);
  EXPECT_EQ(t.ClaimRemote(k, {5, kThird}).what, KeyTable::Remote::kUnchanged);
  EXPECT_EQ(t.ClaimRemote(k, {11, kThird}).what, KeyTable::Remote::kStored);
  EXPECT_EQ(t.Lookup(k), kThird);
  EXPECT_EQ(t.remote_count(), 1u);
  // A release of a claim that no longer holds the key changes nothing.
  EXPECT_FALSE(t.ReleaseRemote(k, {10, kOther}));
  EXPECT_EQ(t.Lookup(k), kThird);
  // A newer local registration takes it from the remote holder.
  EXPECT_EQ(t.ClaimLocal(k, {12, kSelf}), KeyTable::Local::kHeld);
  EXPECT_FALSE(t.Lookup(k));
  EXPECT_EQ(t.remote_count(), 0u);
  EXPECT_EQ(t.Holder(k), (Stamp{12, kSelf}));
  EXPECT_TRUE(t.ReleaseLocal(k, {12, kSelf}));
  EXPECT_FALSE(t.Holder(k));
  // A disclaim drops the entry only for the relay it names and only for a
  // claim made no later than it.
  ASSERT_EQ(t.ClaimRemote(k, {30, kOther}).what, KeyTable::Remote::kStored);
  EXPECT_FALSE(t.DisclaimRemote(k, kThird, 40));
  EXPECT_FALSE(t.DisclaimRemote(k, kOther, 29));
  EXPECT_TRUE(t.DisclaimRemote(k, kOther, 30));
  EXPECT_FALSE(t.Lookup(k));
  ASSERT_EQ(t.ClaimLocal(k, {31, kSelf}), KeyTable::Local::kHeld);
  EXPECT_TRUE(t.HeldHere(k));
  EXPECT_FALSE(t.DisclaimRemote(k, kSelf, 40));
  EXPECT_TRUE(t.ReleaseLocal(k, {31, kSelf}));
  EXPECT_FALSE(t.HeldHere(k));
  // The release of the exact remote claim removes it.
  ASSERT_EQ(t.ClaimRemote(k, {20, kOther}).what, KeyTable::Remote::kStored);
  EXPECT_FALSE(t.ReleaseRemote(k, {19, kOther}));
  EXPECT_TRUE(t.ReleaseRemote(k, {20, kOther}));
  EXPECT_FALSE(t.Lookup(k));
}

TEST(BackplaneKeyTable, ForgetsARelayAndCapsRemoteClaims) {
  KeyTable t(kSelf, 3);
  ASSERT_EQ(t.ClaimLocal(Key(1), {1, kSelf}), KeyTable::Local::kHeld);
  EXPECT_EQ(t.ClaimRemote(Key(2), {1, kOther}).what, KeyTable::Remote::kStored);
  EXPECT_EQ(t.ClaimRemote(Key(3), {1, kOther}).what, KeyTable::Remote::kStored);
  EXPECT_EQ(t.ClaimRemote(Key(4), {1, kThird}).what, KeyTable::Remote::kStored);
  // At the cap: a new key is refused, a newer claim of a known key is not.
  EXPECT_EQ(t.ClaimRemote(Key(5), {1, kThird}).what, KeyTable::Remote::kFull);
  EXPECT_EQ(t.ClaimRemote(Key(2), {2, kThird}).what, KeyTable::Remote::kStored);
  EXPECT_EQ(t.ForgetRelay(kThird), 2u);
  EXPECT_EQ(t.ForgetRelay(kSelf), 0u);
  EXPECT_FALSE(t.Lookup(Key(2)));
  EXPECT_EQ(t.Lookup(Key(3)), kOther);
  EXPECT_EQ(t.Holder(Key(1)), (Stamp{1, kSelf}));
  EXPECT_EQ(t.remote_count(), 1u);
  EXPECT_EQ(t.ClaimRemote(Key(5), {1, kThird}).what, KeyTable::Remote::kStored);
}

TEST(BackplaneKeyTable, SlicesWalkEveryLocalClaimWhileClaimsChange) {
  KeyTable t(kSelf, 16);
  for (std::uint8_t i = 1; i <= 10; ++i) ASSERT_EQ(t.ClaimLocal(Key(i), {i, kSelf}), KeyTable::Local::kHeld);
  std::vector<PeerKey> seen;
  std::optional<PeerKey> cursor;
  for (int pass = 0; pass < 10; ++pass) {
    auto s = t.LocalSlice(cursor, 3);
    for (auto& [k, st] : s) seen.push_back(k);
    if (pass == 0) {
      EXPECT_TRUE(t.ReleaseLocal(Key(2), {2, kSelf}));  // behind the cursor
      EXPECT_TRUE(t.ReleaseLocal(Key(5), {5, kSelf}));  // ahead of it: not announced
    }
    if (s.size() < 3) break;
    cursor = s.back().first;
  }
  std::vector<PeerKey> want;
  for (std::uint8_t i : {1, 2, 3, 4, 6, 7, 8, 9, 10}) want.push_back(Key(i));
  EXPECT_EQ(seen, want);
}

TEST(BackplaneKeyTable, LookupsRaceChanges) {
  KeyTable t(kSelf, 1024);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> found{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (std::uint8_t i = 0; i < 64; ++i)
          if (auto h = t.Lookup(Key(i))) {
            EXPECT_TRUE(*h == kOther || *h == kThird);
            found.fetch_add(1);
          }
      }
    });
  for (std::uint64_t round = 1; round <= 300; ++round) {
    for (std::uint8_t i = 0; i < 64; ++i) {
      (void)t.ClaimRemote(Key(i), {round, round % 2 ? kOther : kThird});
      if (i % 3 == 0) (void)t.ClaimLocal(Key(i), {round * 2, kSelf});
    }
    if (round % 50 == 0) t.ForgetRelay(kOther);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_LE(t.remote_count(), 64u);
}

}  // namespace
}  // namespace vorn::backplane
