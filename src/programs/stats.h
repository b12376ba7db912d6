// Latency statistics for the client tools. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vorn::programs {

// A log-linear histogram of non-negative integer values (nanoseconds): exact
// below 128, otherwise within 1/64 of the value. Fixed size, no allocation
// after construction; Record is a few instructions. Not thread-safe: one
// per thread, merged at the end.
class Histogram {
 public:
  void Record(std::int64_t v);
  void Merge(const Histogram& o);

  std::uint64_t count() const { return count_; }
  std::int64_t min() const { return count_ ? min_ : 0; }
  std::int64_t max() const { return count_ ? max_ : 0; }
  double mean() const { return count_ ? static_cast<double>(sum_) / static_cast<double>(count_) : 0; }
  // The value at quantile q (0..1): the smallest recorded bucket that covers
  // at least q of the values, reported at the bucket's midpoint and clamped
  // to [min, max]. 0 when empty.
  std::int64_t Quantile(double q) const;

  static constexpr int kSubBits = 6;
  static constexpr int kBuckets = 128 + (62 - 7 + 1) * 64;
  static int Index(std::int64_t v);
  static std::int64_t Lower(int index);
  static std::int64_t Upper(int index);  // exclusive

 private:
  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
  __int128 sum_ = 0;
};

// The nearest-rank percentile (q in 0..1) of `values`, which it sorts. 0 for
// none.
double Percentile(std::vector<double>& values, double q);

}  // namespace vorn::programs
