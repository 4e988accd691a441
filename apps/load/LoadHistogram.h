#pragma once
// Latencies in fixed log-linear buckets ("log-linear-1pct"): values in nanoseconds, exact
// below 128 ns, then 128 equal buckets per power of two, so a bucket's upper bound is at
// most 1/128 (< 1 %) above any value in it. The buckets reach one hour; longer values land
// in the last one. Fixed buckets make histograms of separate runs add up exactly.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace ovnet {

class LoadHistogram {
 public:
  static constexpr const char* kScheme = "log-linear-1pct";
  static constexpr int64_t kMaxNanoseconds = 3'600'000'000'000;  // one hour

  LoadHistogram();

  // Count one value (negative values count as 0).
  void Add(int64_t nanoseconds);
  // Add every count of other.
  void Merge(const LoadHistogram& other);
  // Add count to the bucket whose upper bound is upperNanoseconds; false when no bucket
  // has that bound.
  bool AddToBucket(int64_t upperNanoseconds, uint64_t count);

  uint64_t Count() const { return count_; }
  size_t BucketCount() const { return counts_.size(); }
  uint64_t BucketCountAt(size_t index) const { return counts_[index]; }
  // The largest value the bucket holds plus one nanosecond.
  static int64_t UpperBound(size_t index);
  static size_t IndexOf(int64_t nanoseconds);
  // The index of the bucket whose upper bound is upperNanoseconds; nullopt when none.
  static std::optional<size_t> IndexOfBound(int64_t upperNanoseconds);

  // The value at percent (0 < percent <= 100) as the upper bound of its bucket; nullopt
  // when empty.
  std::optional<int64_t> Percentile(double percent) const;
  // The same of counts kept apart by bucket index (a second's few calls).
  static std::optional<int64_t> Percentile(const std::map<size_t, uint64_t>& buckets,
                                           double percent);

 private:
  std::vector<uint64_t> counts_;
  uint64_t count_ = 0;
};

}  // namespace ovnet
