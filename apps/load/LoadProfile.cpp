/*
 * Lays linear segments end to end from second 0 and answers each question by walking them in order
 * while summing the lengths already passed. DueBy integrates the level and TimeOfCall inverts that
 * integral, so both must keep the same slope and area formulas or the schedule and the count of
 * due calls drift apart.
 */
#include "LoadProfile.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace ovnet {

namespace {

double Seconds(LoadDuration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

LoadProfile LoadProfile::Of(double start, LoadDuration lead, const std::vector<LoadStage>& stages) {
  std::vector<Segment> segments;
  if (lead.count() > 0) segments.push_back({Seconds(lead), start, start});
  double level = start;
  for (const LoadStage& stage : stages) {
    segments.push_back({Seconds(stage.Duration), level, stage.Target});
    level = stage.Target;
  }
  if (stages.empty()) segments.push_back({std::numeric_limits<double>::infinity(), start, start});
  return LoadProfile(std::move(segments));
}

double LoadProfile::LevelAt(double seconds) const {
  double begin = 0;
  for (const Segment& s : segments_) {
    // A stage of zero length never matches here, so it acts as a jump: the next segment starts
    // from its target.
    if (seconds < begin + s.Seconds) {
      if (std::isinf(s.Seconds)) return s.From;
      return s.From + (s.To - s.From) * (seconds - begin) / s.Seconds;
    }
    begin += s.Seconds;
  }
  return segments_.empty() ? 0 : segments_.back().To;
}

double LoadProfile::DueBy(double seconds) const {
  double begin = 0;
  double due = 0;
  for (const Segment& s : segments_) {
    const double x = std::min(seconds - begin, s.Seconds);
    if (x <= 0) break;
    const double slope = std::isinf(s.Seconds) ? 0 : (s.To - s.From) / s.Seconds;
    due += s.From * x + slope * x * x / 2;
    begin += s.Seconds;
  }
  return due;
}

std::optional<double> LoadProfile::TimeOfCall(uint64_t n) const {
  double begin = 0;
  double due = 0;
  for (const Segment& s : segments_) {
    const double wanted = static_cast<double>(n) - due;
    // Call 0 returns here at once with time 0, even when the level starts at 0.
    if (wanted <= 0) return begin;
    const double slope = std::isinf(s.Seconds) ? 0 : (s.To - s.From) / s.Seconds;
    // An endless segment at level 0 needs its own case, since 0 times infinity would be NaN.
    const double area =
        std::isinf(s.Seconds) ? (s.From > 0 ? s.Seconds : 0) : (s.From + s.To) / 2 * s.Seconds;
    if (area >= wanted) {
      // From * x + slope * x^2 / 2 = wanted, written so that From = 0 and slope = 0 both hold.
      const double root = std::sqrt(std::max(0.0, s.From * s.From + 2 * slope * wanted));
      // A ramp from 0 to 10 in 10 s has slope 1: for n = 8 the root is 4, and 16 / 4 gives 4 s.
      return begin + std::min(2 * wanted / (s.From + root), s.Seconds);
    }
    due += area;
    begin += s.Seconds;
  }
  return std::nullopt;
}

std::optional<double> LoadProfile::FirstAtLeast(double level, double from) const {
  double begin = 0;
  for (const Segment& s : segments_) {
    const double end = begin + s.Seconds;
    if (end > from) {
      const double at = std::max(from, begin);
      const double value = LevelAt(at);
      if (value >= level) return at;
      if (!std::isinf(s.Seconds) && s.To >= level)
        return begin + (level - s.From) / (s.To - s.From) * s.Seconds;
    }
    begin = end;
  }
  return std::nullopt;
}

}  // namespace ovnet
