/*
 * Turns clock readings and response times into the text of the probe grid: columns, grades, line
 * prefixes, time stamps, the caption and failure lines. The text functions keep no state;
 * ProbeGrid holds the current line and column. A caller reads a clock, gets the column from
 * SlotOf, begins a line when that column is below the last one, sets the slot and later marks it.
 * Columns follow the time of day, so a skipped probe leaves a blank.
 */
#include "ProbeGrid.h"

#include <chrono>
#include <ctime>

#include "acuLocale.h"

namespace ovnet {

namespace {

class RealClock : public ProbeClock {
 public:
  ClockReading Now() override {
    using namespace std::chrono;
    const int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // localtime_r fills the caller's own tm, which matters because Now is also called from the
    // probe thread.
    localtime_r(&seconds, &tm);
    ClockReading reading;
    reading.Local = {
        tm.tm_year + 1900,          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
        static_cast<int>(ms % 1000)};
    reading.Milliseconds = ms;
    return reading;
  }
};

// The number in exactly that many digits (leading zeros); no locale is involved.
void AppendDigits(std::string& out, int value, int digits) {
  std::string text(static_cast<size_t>(digits), '0');
  // Filled from the right: 7 in 2 digits gives "07", and 0 stays "00".
  for (int i = digits - 1; i >= 0 && value > 0; --i, value /= 10)
    text[static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
  out += text;
}

std::string DateHourMinute(const LocalTime& t, TimeSeparators s) {
  std::string out;
  AppendDigits(out, t.Day, 2);
  out += s.Date;
  AppendDigits(out, t.Month, 2);
  out += s.Date;
  AppendDigits(out, t.Year, 4);
  out += ' ';
  AppendDigits(out, t.Hour, 2);
  out += s.Time;
  AppendDigits(out, t.Minute, 2);
  return out;
}

}  // namespace

ProbeClock& SystemClock() {
  static RealClock clock;
  return clock;
}

TimeSeparators LocaleTimeSeparators() {
  const TFormatSettings format = LocaleFormatSettings();
  return {format.DateSeparator, format.TimeSeparator};
}

int SlotOf(const LocalTime& time) {
  const int seconds = time.Hour * 3600 + time.Minute * 60 + time.Second;
  // 09:41:02 is 34862 s, so 3486 mod 120 = 6 and the column is 24; columns run from 18 to 137.
  return kFirstSlot + (seconds / 10) % 120;
}

char GradeOf(int64_t milliseconds) {
  // Each limit belongs to the next grade: 99 gives '.', 100 gives '-', 4000 gives '*'.
  if (milliseconds < 100) return '.';
  if (milliseconds < 200) return '-';
  if (milliseconds < 500) return '<';
  if (milliseconds < 1000) return '=';
  if (milliseconds < 2000) return '>';
  if (milliseconds < 4000) return '+';
  return '*';
}

std::string LinePrefixOf(const LocalTime& time, TimeSeparators separators) {
  return DateHourMinute(time, separators) + ' ';
}

std::string TimeStampOf(const LocalTime& time, TimeSeparators separators) {
  std::string out = DateHourMinute(time, separators);
  out += separators.Time;
  AppendDigits(out, time.Second, 2);
  out += '.';
  AppendDigits(out, time.Millisecond, 3);
  return out;
}

std::string CaptionOf(int64_t milliseconds) {
  return "Vigilix - (Tempo de Resposta: " + std::to_string(milliseconds) + " ms)";
}

std::string FailureLineOf(ProbeFailure kind, const LocalTime& time, TimeSeparators separators,
                          const std::string& message) {
  const char* opening = kind == ProbeFailure::Exchange ? "Problema na conex\xE3o detectada ("
                                                       : "Verifica\xE7\xE3o Falhou! (";
  return TimeStampOf(time, separators) + "  " + opening + message + ").";
}

const std::string& ProbeGrid::BeginLine(const LocalTime& time, TimeSeparators separators) {
  // The 17 prefix characters and 120 blanks make up the 137 that Mark indexes with slot - 1.
  lineText_ = LinePrefixOf(time, separators) + std::string(120, ' ');
  return lineText_;
}

}  // namespace ovnet
