/*
 * Writes the monitor's lines to a terminal in one of two ways, chosen by its width: the newest
 * grid line redrawn in place, or one printed line per answered probe. Log calls keep the newest
 * line in current_ in both modes, so Resized can switch to redrawing and still have a line to
 * draw. Errors go through Err, which wipes the drawn line first and draws it again afterwards.
 * Text stays in the internal encoding until Out or Err converts it.
 */
#include "ConsoleView.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "acuText.h"

namespace ovnet {

ConsoleOutput StandardConsole() {
  auto write = [](std::FILE* stream) {
    return [stream](const std::string& text) {
      std::fputs(text.c_str(), stream);
      std::fflush(stream);
    };
  };
  return {write(stdout), write(stderr), [] {
            winsize size{};
            if (::isatty(STDOUT_FILENO) != 1 || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
              return 0;
            return static_cast<int>(size.ws_col);
          }};
}

ConsoleView::ConsoleView(ConsoleOutput output, TimeSeparators separators)
    : output_(std::move(output)), separators_(separators) {
  const int columns = output_.Columns();
  width_ = static_cast<size_t>(columns);
  redraw_ = columns >= kLineLength;
}

void ConsoleView::AppendLog(const std::string& line) {
  // The first three lines are printed for good and never enter current_, so no redraw can
  // overwrite them.
  if (startLines_ < 3) {
    ++startLines_;
    Out(line + "\n");
  } else if (redraw_) {
    // The finished line stays on the screen; the last response time moves on with the new.
    if (!current_.empty()) Out("\n");
    current_ = line;
    Draw();
  } else {
    current_ = line;
  }
}

void ConsoleView::ReplaceLogLine(int, const std::string& line) {
  current_ = line;
  if (redraw_) Draw();
}

void ConsoleView::AppendError(const std::string& line) {
  Err(line);
}

void ConsoleView::ReportFileError(const std::string& message) {
  // A file that keeps failing (a mistyped folder) would otherwise print every second.
  if (lastFileError_ == message) return;
  lastFileError_ = message;
  Err(message);
}

void ConsoleView::SetTimerPeriod(int milliseconds) {
  if (OnSetTimerPeriod) OnSetTimerPeriod(milliseconds);
}

void ConsoleView::ProbeAnswered(const LocalTime& at, char grade, int64_t ms) {
  lastMs_ = "  " + std::to_string(ms) + " ms";
  // While redrawing, the time is only stored here; the next Draw shows it.
  if (!redraw_)
    Out(TimeStampOf(at, separators_) + "  " + grade + " " + std::to_string(ms) + " ms\n");
}

void ConsoleView::Resized() {
  const int columns = output_.Columns();
  const bool redraw = columns >= kLineLength;
  width_ = static_cast<size_t>(columns);
  // Leaving redraw: the line drawn so far stays, ended; probes go on one line each.
  if (redraw_ && !redraw && !current_.empty()) Out("\n");
  redraw_ = redraw;
  if (redraw_ && !current_.empty()) Draw();
}

void ConsoleView::Finish() {
  if (redraw_ && !current_.empty()) Out("\n");
}

void ConsoleView::Out(const std::string& text) const {
  output_.Out(InternalToConsole(text));
}

void ConsoleView::Err(const std::string& text) {
  if (redraw_ && !current_.empty()) Out("\r\x1b[K");
  output_.Err(InternalToConsole(text) + "\n");
  if (redraw_ && !current_.empty()) Draw();
}

void ConsoleView::Draw() {
  std::string text = current_;
  // Strictly less keeps the last column free, so the time cannot push the line into a wrap that
  // "\r" would not undo. At width 80 with 70 characters drawn, "  1234 ms" (9) fits and "  12345
  // ms" (10) is left out.
  if (text.size() + lastMs_.size() < width_) text += lastMs_;
  Out("\r" + text + "\x1b[K");
}

}  // namespace ovnet
