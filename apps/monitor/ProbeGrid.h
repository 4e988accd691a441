#pragma once
// The probe grid without a window: which column a probe goes to, when a new line begins,
// the line's time-stamp prefix, the grade characters, the caption and the failure lines.
// The clock and the regional separators come in from outside, so that tests can set them.

#include <cstdint>
#include <string>

namespace ovnet {

// A local wall-clock time to the millisecond.
struct LocalTime {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// One reading of a clock: the local time and a millisecond count to measure intervals with.
struct ClockReading {
  LocalTime Local;
  int64_t Milliseconds = 0;
};

// A source of the current time; Now may be called from any thread.
class ProbeClock {
 public:
  virtual ~ProbeClock() = default;
  virtual ClockReading Now() = 0;
};

// The system's clock (local time from the time zone, milliseconds since the epoch).
ProbeClock& SystemClock();

// The user's regional date and time separators, taken once at start-up.
struct TimeSeparators {
  char Date = '/';
  char Time = ':';
};

// The separators of the process locale (as it is now).
TimeSeparators LocaleTimeSeparators();

// Number of characters of a grid line: the 17-character prefix and 120 slot columns.
constexpr int kLineLength = 137;
constexpr int kFirstSlot = 18;

// The 1-based column of a probe at that time: 18 + (seconds since midnight div 10) mod 120.
int SlotOf(const LocalTime& time);
// The grade character of a response time in milliseconds.
char GradeOf(int64_t milliseconds);
// "dd/mm/yyyy hh:nn " with the regional separators.
std::string LinePrefixOf(const LocalTime& time, TimeSeparators separators);
// "dd/mm/yyyy hh:nn:ss.zzz" with the regional separators.
std::string TimeStampOf(const LocalTime& time, TimeSeparators separators);
// "Vigilix - (Tempo de Resposta: <ms> ms)".
std::string CaptionOf(int64_t milliseconds);

enum class ProbeFailure {
  Exchange,  // the request, measuring or displaying failed: "#" in the grid
  Check,     // opening the session or anything else failed: no character
};
// The line of the Errors list for a failure at that time with the error's message.
std::string FailureLineOf(ProbeFailure kind, const LocalTime& time, TimeSeparators separators,
                          const std::string& message);

// The state of the grid lines: the line that receives the characters and the last column.
class ProbeGrid {
 public:
  // Whether a probe in that column begins a new line (a column lower than the last one; the
  // first probe always does).
  bool NeedsNewLine(int slot) const { return slot < lastSlot_; }
  // Begin a new line stamped with the time; answers its text (prefix and 120 blanks).
  const std::string& BeginLine(const LocalTime& time, TimeSeparators separators);
  // Remember the column of this probe.
  void SetSlot(int slot) { slot_ = lastSlot_ = slot; }
  // Put a character into the current column of the current line.
  void Mark(char grade) { lineText_[static_cast<size_t>(slot_ - 1)] = grade; }

  int Slot() const { return slot_; }
  int LastSlot() const { return lastSlot_; }
  const std::string& LineText() const { return lineText_; }

 private:
  int slot_ = kFirstSlot;
  int lastSlot_ = 10000;
  std::string lineText_ = std::string(kLineLength, ' ');
};

}  // namespace ovnet
