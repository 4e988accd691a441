/*
 * Counts latencies in buckets whose index is computed from the value's leading bits, so adding
 * needs no search. RawIndex and UpperBound are inverse views of one layout and must change
 * together; percentiles add up counts in index order and answer a bucket's bound, not a recorded
 * value.
 */
#include "LoadHistogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace ovnet {

namespace {

constexpr int kSubBits = 7;
constexpr int64_t kSub = int64_t{1} << kSubBits;

// Needs ns >= 0. For 300 the top bit is 8, so shift is 1 and the index is 2 * 128 + (150 - 128) =
// 278; UpperBound(278) gives (22 + 128 + 1) << 1 = 302, so that bucket holds 300 and 301.
size_t RawIndex(int64_t ns) {
  if (ns < kSub) return static_cast<size_t>(ns);
  const int msb = 63 - std::countl_zero(static_cast<uint64_t>(ns));
  const int shift = msb - kSubBits;
  return static_cast<size_t>((shift + 1) * kSub + ((ns >> shift) - kSub));
}

const size_t kBuckets = RawIndex(LoadHistogram::kMaxNanoseconds) + 1;

// The position of percent among count values, from 1.
uint64_t Rank(double percent, uint64_t count) {
  // Rounds up: 50 percent of 5 values is 2.5, so the third is taken. The clamp keeps a tiny
  // percent at rank 1.
  const double wanted = std::ceil(percent / 100.0 * static_cast<double>(count));
  return std::clamp<uint64_t>(static_cast<uint64_t>(wanted), 1, count);
}

}  // namespace

LoadHistogram::LoadHistogram() : counts_(kBuckets, 0) {}

size_t LoadHistogram::IndexOf(int64_t nanoseconds) {
  return RawIndex(std::clamp<int64_t>(nanoseconds, 0, kMaxNanoseconds));
}

int64_t LoadHistogram::UpperBound(size_t index) {
  const int64_t i = static_cast<int64_t>(index);
  if (i < kSub) return i + 1;
  const int shift = static_cast<int>(i / kSub) - 1;
  return ((i % kSub) + kSub + 1) << shift;
}

void LoadHistogram::Add(int64_t nanoseconds) {
  ++counts_[IndexOf(nanoseconds)];
  ++count_;
}

void LoadHistogram::Merge(const LoadHistogram& other) {
  for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
}

std::optional<size_t> LoadHistogram::IndexOfBound(int64_t upperNanoseconds) {
  if (upperNanoseconds < 1) return std::nullopt;
  // Bounds are exclusive, hence the minus one. 302 leads to bucket 278 and matches; 301 leads
  // there too but is refused. RawIndex is used unclamped so that bounds past the last bucket fail
  // instead of landing in it.
  const size_t index = RawIndex(upperNanoseconds - 1);
  if (index >= kBuckets || UpperBound(index) != upperNanoseconds) return std::nullopt;
  return index;
}

bool LoadHistogram::AddToBucket(int64_t upperNanoseconds, uint64_t count) {
  const std::optional<size_t> index = IndexOfBound(upperNanoseconds);
  if (!index) return false;
  counts_[*index] += count;
  count_ += count;
  return true;
}

std::optional<int64_t> LoadHistogram::Percentile(double percent) const {
  if (count_ == 0) return std::nullopt;
  const uint64_t rank = Rank(percent, count_);
  uint64_t seen = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    if (seen >= rank) return UpperBound(i);
  }
  return UpperBound(counts_.size() - 1);
}

std::optional<int64_t> LoadHistogram::Percentile(const std::map<size_t, uint64_t>& buckets,
                                                 double percent) {
  uint64_t count = 0;
  for (const auto& [index, n] : buckets) count += n;
  if (count == 0) return std::nullopt;
  const uint64_t rank = Rank(percent, count);
  uint64_t seen = 0;
  // The running sum relies on std::map visiting the indexes in ascending order.
  for (const auto& [index, n] : buckets) {
    seen += n;
    if (seen >= rank) return UpperBound(index);
  }
  return std::nullopt;
}

}  // namespace ovnet
