#pragma once
// The progress bar on standard error: redrawn in place while a run goes, removed at its end.

#include <cstdint>
#include <optional>
#include <string>

namespace ovnet {

struct LoadProgressState {
  double ElapsedSeconds = 0;
  // Of the run's limit: the share done (0..1) and the seconds left; unknown before the
  // first calls of a run limited by calls alone.
  double Done = 0;
  std::optional<double> RemainingSeconds;
  uint64_t Calls = 0;
  uint64_t Errors = 0;
  bool WarmingUp = false;
};

// One line of the bar, without line end: "[=====>    ]  45%  12.0s elapsed  14.7s left
// 1234.5 calls/s  3 errors".
std::string LoadProgressLine(const LoadProgressState& state);

class LoadProgress {
 public:
  // Drawn only when enabled and standard error is a terminal.
  explicit LoadProgress(bool enabled);
  ~LoadProgress();
  LoadProgress(const LoadProgress&) = delete;
  LoadProgress& operator=(const LoadProgress&) = delete;

  bool Shown() const { return shown_; }
  void Draw(const LoadProgressState& state);
  // Clear the line; nothing when never drawn.
  void Finish();

 private:
  bool shown_;
  bool drawn_ = false;
};

}  // namespace ovnet
