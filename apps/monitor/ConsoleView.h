#pragma once
// The monitor in a terminal: the start-up lines, then the current grid line redrawn in place
// with the last response time after it on a terminal wide enough for it, else one line per
// probe; failures and file errors on standard error. Every call comes on the
// user-interface thread.

#include <functional>
#include <optional>
#include <string>

#include "ProbeMonitor.h"

namespace ovnet {

// Where the terminal view writes, and how wide its terminal is.
struct ConsoleOutput {
  std::function<void(const std::string&)> Out;  // standard output, platform text
  std::function<void(const std::string&)> Err;  // standard error, platform text
  std::function<int()> Columns;                 // the terminal's width; 0 when not a terminal
};

// Standard output and standard error; the width of standard output's terminal.
ConsoleOutput StandardConsole();

class ConsoleView : public MonitorView {
 public:
  ConsoleView(ConsoleOutput output, TimeSeparators separators);

  // What SetTimerPeriod calls (the driver, made after the view).
  std::function<void(int)> OnSetTimerPeriod;

  void AppendLog(const std::string& line) override;
  void ReplaceLogLine(int index, const std::string& line) override;
  void AppendError(const std::string& line) override;
  void SetCaption(const std::string&) override {}
  // Printed once while the same message repeats; again after a file was written.
  void ReportFileError(const std::string& message) override;
  void FileSaved() override { lastFileError_.reset(); }
  void SetTimerPeriod(int milliseconds) override;
  void ProbeAnswered(const LocalTime& at, char grade, int64_t ms) override;

  // The terminal changed its size: from now on redraw in place or write one line per probe,
  // as the new width allows.
  void Resized();
  // End the line being redrawn.
  void Finish();

 private:
  void Out(const std::string& text) const;
  void Err(const std::string& text);
  void Draw();

  ConsoleOutput output_;
  TimeSeparators separators_;
  bool redraw_ = false;
  size_t width_ = 0;
  int startLines_ = 0;
  std::string current_;
  std::string lastMs_;
  std::optional<std::string> lastFileError_;
};

}  // namespace ovnet
