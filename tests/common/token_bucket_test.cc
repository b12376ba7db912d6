#include "common/token_bucket.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(TokenBucket, TakeRefillAndCap) {
  const auto t0 = TokenBucket::Clock::now();
  TokenBucket b(5, 10, t0);

  EXPECT_DOUBLE_EQ(b.Peek(t0), 10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.TrySpend(1, t0)) << i;
  EXPECT_FALSE(b.TrySpend(1, t0));
  EXPECT_DOUBLE_EQ(b.Peek(t0), 0);

  // Half a token: refused, and the refusal takes nothing, so the token is
  // complete 200 ms after the last take.
  EXPECT_FALSE(b.TrySpend(1, t0 + 100ms));
  EXPECT_DOUBLE_EQ(b.Peek(t0 + 100ms), 0.5);
  EXPECT_TRUE(b.TrySpend(1, t0 + 200ms));
  EXPECT_FALSE(b.TrySpend(1, t0 + 200ms));

  // Full again after two seconds of silence, and never above capacity.
  EXPECT_DOUBLE_EQ(b.Peek(t0 + 2200ms), 10);
  EXPECT_DOUBLE_EQ(b.Peek(t0 + 1h), 10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.TrySpend(1, t0 + 1h)) << i;
  EXPECT_FALSE(b.TrySpend(1, t0 + 1h));
}

TEST(TokenBucket, EarlierClockAddsNothing) {
  const auto t0 = TokenBucket::Clock::now();
  TokenBucket b(5, 10, t0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.TrySpend(1, t0 + 1s));
  EXPECT_DOUBLE_EQ(b.Peek(t0), 0);
  EXPECT_FALSE(b.TrySpend(1, t0));
  EXPECT_DOUBLE_EQ(b.Peek(t0 + 1s + 400ms), 2);
  EXPECT_DOUBLE_EQ(b.Peek(t0 + 1s + 400ms), 2);  // peeking takes nothing
}

TEST(TokenBucket, DebtIsPaidAtTheRateAndCarriesOver) {
  const auto t0 = TokenBucket::Clock::time_point{} + hours(1);
  TokenBucket b(1000, 100, t0);  // 1000 per second, 100 at most
  b.Spend(100);
  EXPECT_EQ(b.Owed(t0), nanoseconds(0));
  b.Spend(150);  // 150 in debt: 150 ms at 1000 per second
  EXPECT_EQ(b.Owed(t0), milliseconds(150));
  EXPECT_EQ(b.FullAt(), t0 + milliseconds(250));
  EXPECT_EQ(b.Owed(t0 + milliseconds(100)), milliseconds(50));

  // A bucket carried over continues where the old one stopped.
  TokenBucket next(1000, 100, b.state());
  EXPECT_EQ(next.Owed(t0 + milliseconds(150)), nanoseconds(0));
  EXPECT_EQ(next.tokens(), 0);
  // A long idle spell fills the bucket to its capacity, no further.
  EXPECT_EQ(next.Owed(t0 + hours(5)), nanoseconds(0));
  EXPECT_EQ(next.tokens(), 100);
  EXPECT_EQ(next.FullAt(), t0 + hours(5));
  // Refills smaller than a token are not lost.
  next.Spend(101);
  for (int i = 1; i <= 1000; ++i) next.Refill(t0 + hours(5) + microseconds(i));
  EXPECT_EQ(next.tokens(), 0);
}

}  // namespace
}  // namespace vorn
