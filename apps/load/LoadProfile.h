#pragma once
// A level that moves linearly within each stage: the open model's rate (calls per second)
// or the closed model's number of users, over the seconds since the run began.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LoadOptions.h"

namespace ovnet {

class LoadProfile {
 public:
  struct Segment {
    double Seconds;  // may be infinite: the level then holds for ever
    double From;
    double To;
  };

  explicit LoadProfile(std::vector<Segment> segments) : segments_(std::move(segments)) {}
  // Starting at start, held for lead (the warm-up), then ramping to each stage's target
  // in turn; without stages, start holds for ever.
  static LoadProfile Of(double start, LoadDuration lead, const std::vector<LoadStage>& stages);

  double LevelAt(double seconds) const;
  // The calls due by then: the level's integral from 0.
  double DueBy(double seconds) const;
  // When call number n (from 0) is due: the first time DueBy reaches n; nullopt when the
  // level ends before.
  std::optional<double> TimeOfCall(uint64_t n) const;
  // The first time at or after from when the level is at least level; nullopt never.
  std::optional<double> FirstAtLeast(double level, double from) const;

 private:
  std::vector<Segment> segments_;
};

}  // namespace ovnet
