/*
 * Formats a snapshot of a run as one status line and rewrites that line in place on standard
 * error. Draw notes that something is on the screen; Finish, which the destructor also calls,
 * erases it and resets the note, so a second call does nothing.
 */
#include "LoadProgress.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "ProbeText.h"

namespace ovnet {

std::string LoadProgressLine(const LoadProgressState& s) {
  constexpr int kWidth = 30;
  const double done = std::clamp(s.Done, 0.0, 1.0);
  const int filled = static_cast<int>(done * kWidth);
  std::string bar = "[";
  // At one half, filled is 15: fifteen '=', then '>', then fourteen blanks. At 1.0 filled equals
  // kWidth, so the arrow disappears.
  for (int i = 0; i < kWidth; ++i) bar += i < filled ? '=' : i == filled ? '>' : ' ';
  bar += "] ";
  std::string percent = std::to_string(static_cast<int>(done * 100));
  // Padding to three digits keeps the text after it from shifting; min stops the unsigned
  // subtraction from wrapping.
  bar += std::string(3 - std::min<size_t>(3, percent.size()), ' ') + percent + "%  ";
  bar += FormatFixed(s.ElapsedSeconds, 1) + "s elapsed  ";
  bar += s.RemainingSeconds ? FormatFixed(*s.RemainingSeconds, 1) + "s left  "
                            : std::string("?s left  ");
  const double rate = s.ElapsedSeconds > 0 ? static_cast<double>(s.Calls) / s.ElapsedSeconds : 0;
  bar += FormatFixed(rate, 1) + " calls/s  " + std::to_string(s.Errors) +
         (s.Errors == 1 ? " error" : " errors");
  if (s.WarmingUp) bar += "  (warming up)";
  return bar;
}

LoadProgress::LoadProgress(bool enabled) : shown_(enabled && ::isatty(STDERR_FILENO) == 1) {}

LoadProgress::~LoadProgress() {
  Finish();
}

void LoadProgress::Draw(const LoadProgressState& state) {
  if (!shown_) return;
  // "\r" back to the start, "\x1b[K" clears what a longer line left.
  const std::string line = "\r" + LoadProgressLine(state) + "\x1b[K";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void LoadProgress::Finish() {
  if (!drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace ovnet
