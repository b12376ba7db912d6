/*
 * Sorts integer samples into buckets so that quantiles can be read without keeping the samples.
 * Index maps a value to its bucket and Lower and Upper invert that mapping, so the three must
 * change together. Record and Merge fill the counts, which Quantile walks in ascending order.
 * Percentile shares none of this and ranks raw values.
 */
#include "programs/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vorn::programs {

int Histogram::Index(std::int64_t v) {
  if (v < 128) return v < 0 ? 0 : static_cast<int>(v);
  // 200 has e = 7 and mantissa 200 >> 1 = 100, giving index 164, whose bounds are 200 and 202.
  int e = 63 - std::countl_zero(static_cast<std::uint64_t>(v));  // 7..62
  int mantissa = static_cast<int>(v >> (e - kSubBits));          // 64..127
  return 128 + (e - 7) * 64 + (mantissa - 64);
}

std::int64_t Histogram::Lower(int index) {
  if (index < 128) return index;
  int e = (index - 128) / 64 + 7;
  std::int64_t mantissa = (index - 128) % 64 + 64;
  return mantissa << (e - kSubBits);
}

std::int64_t Histogram::Upper(int index) {
  if (index < 128) return index + 1;
  int e = (index - 128) / 64 + 7;
  return Lower(index) + (std::int64_t{1} << (e - kSubBits));
}

void Histogram::Record(std::int64_t v) {
  if (v < 0) v = 0;
  ++buckets_[static_cast<std::size_t>(Index(v))];
  if (count_ == 0 || v < min_) min_ = v;
  if (count_ == 0 || v > max_) max_ = v;
  ++count_;
  sum_ += v;
}

void Histogram::Merge(const Histogram& o) {
  // An empty histogram's min_ of 0 would otherwise pass for a recorded minimum.
  if (o.count_ == 0) return;
  for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += o.buckets_[i];
  if (count_ == 0 || o.min_ < min_) min_ = o.min_;
  if (count_ == 0 || o.max_ > max_) max_ = o.max_;
  count_ += o.count_;
  sum_ += o.sum_;
}

std::int64_t Histogram::Quantile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
  // For q = 0, rank 0 would be met by bucket 0 even when empty.
  if (rank == 0) rank = 1;
  std::uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets_[static_cast<std::size_t>(i)];
    if (seen >= rank) {
      std::int64_t mid = i < 128 ? i : Lower(i) + (Upper(i) - Lower(i)) / 2;
      // A lone 1000 has midpoint 1004, clamped back to 1000.
      return std::clamp(mid, min_, max_);
    }
  }
  return max_;
}

double Percentile(std::vector<double>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size())));
  // Keeps rank - 1 from wrapping when q is 0.
  if (rank == 0) rank = 1;
  return values[rank - 1];
}

}  // namespace vorn::programs
