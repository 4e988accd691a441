// The probe grid and the probe loop without a window: a clock the test sets, separators the
// test chooses, a view that records what it was told.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ConsoleView.h"
#include "ProbeMonitor.h"
#include "acuText.h"

namespace ovnet {
namespace {

LocalTime At(int hour, int minute, int second, int day = 16, int ms = 0) {
  return {2026, 12, day, hour, minute, second, ms};
}

TEST(ProbeGrid, SlotsAndGrades) {
  EXPECT_EQ(SlotOf(At(10, 7, 35)), 63);
  EXPECT_EQ(SlotOf(At(10, 19, 55)), 137);
  EXPECT_EQ(SlotOf(At(10, 20, 5)), 18);
  EXPECT_EQ(SlotOf(At(23, 59, 55)), 137);
  EXPECT_EQ(SlotOf(At(0, 0, 5)), 18);
  const std::pair<int64_t, char> grades[] = {
      {0, '.'},   {99, '.'},   {100, '-'},  {199, '-'},  {200, '<'},  {499, '<'},  {500, '='},
      {999, '='}, {1000, '>'}, {1999, '>'}, {2000, '+'}, {3999, '+'}, {4000, '*'}, {90000, '*'}};
  for (auto [ms, grade] : grades) EXPECT_EQ(GradeOf(ms), grade) << ms << " ms";
}

TEST(ProbeGrid, TextsUseTheRegionalSeparators) {
  const LocalTime t{2026, 3, 7, 9, 5, 4, 7};
  EXPECT_EQ(LinePrefixOf(t, {}), "07/03/2026 09:05 ");
  EXPECT_EQ(TimeStampOf(t, {'.', '.'}), "07.03.2026 09.05.04.007");
  EXPECT_EQ(CaptionOf(42), "Vigilix - (Tempo de Resposta: 42 ms)");
  EXPECT_EQ(FailureLineOf(ProbeFailure::Exchange, t, {}, "x"),
            "07/03/2026 09:05:04.007  Problema na conex\xE3o detectada (x).");
  EXPECT_EQ(FailureLineOf(ProbeFailure::Check, t, {'-', ':'}, "Server name not specified."),
            "07-03-2026 09:05:04.007  Verifica\xE7\xE3o Falhou! (Server name not specified.).");
}

class FixedClock : public ProbeClock {
 public:
  ClockReading Now() override { return reading; }
  ClockReading reading;
};

// Records what the monitor shows.
class RecordingView : public MonitorView {
 public:
  void AppendLog(const std::string& line) override { log.push_back(line); }
  void ReplaceLogLine(int index, const std::string& line) override {
    log.at(static_cast<size_t>(index)) = line;
  }
  void AppendError(const std::string& line) override { errors.push_back(line); }
  void SetCaption(const std::string& text) override { caption = text; }
  void ReportFileError(const std::string& message) override { fileErrors.push_back(message); }
  void SetTimerPeriod(int milliseconds) override { period = milliseconds; }

  std::vector<std::string> log, errors, fileErrors;
  std::string caption = "Vigilix";
  int period = 1000;
};

class ProbeLoop : public ::testing::Test {
 protected:
  ProbeLoop() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovnet-grid-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~ProbeLoop() override { std::filesystem::remove_all(dir_); }

  ProbeMonitor& Monitor(MonitorSettings settings = {}, MonitorView* shownIn = nullptr) {
    monitor_ = std::make_unique<ProbeMonitor>(settings, shownIn != nullptr ? *shownIn : view, clock,
                                              TimeSeparators{});
    monitor_->Start();
    return *monitor_;
  }
  // One probe at that time answered after ms (or failed with that kind and message).
  bool Probe(const LocalTime& at, int64_t ms, std::optional<ProbeFailure> failure = {},
             const std::string& message = "") {
    clock.reading = {at, 1000};
    std::optional<ProbeJob> job = monitor_->BeginProbe();
    if (!job) return false;
    monitor_->FinishProbe({failure, message, ms});
    return true;
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // A line with a prefix and characters at the given columns.
  static std::string Line(const std::string& prefix, std::vector<std::pair<int, char>> marks) {
    std::string line = prefix + std::string(120, ' ');
    for (auto [column, c] : marks) line[static_cast<size_t>(column - 1)] = c;
    return line;
  }

  FixedClock clock;
  RecordingView view;
  std::filesystem::path dir_;
  std::unique_ptr<ProbeMonitor> monitor_;
};

TEST_F(ProbeLoop, StartUpLinesHideThePasswords) {
  MonitorSettings settings;
  settings.Provider = "http";
  settings.HTTPTunnelPassword = "a;b";
  settings.ConnectionString = "real";
  Monitor(settings);
  ASSERT_EQ(view.log.size(), 3u);
  EXPECT_EQ(view.log[0],
            "Connection String: provider=http;servername=;portnumber=;systemcode=;timeout=;"
            "HTTPTunnelURL=;HTTPTunnelUserName=;HTTPTunnelPassword=********;"
            "HTTPTunnelProtocolVersion=");
  EXPECT_EQ(view.log[1],
            "Legenda: (.) 100ms, (-) 200ms, (<) 500ms, (=) 1s, (>) 2s, (+) 4s, (*) acima 4s, (#) "
            "Falha");
  EXPECT_EQ(view.log[2], "Monitorando a cada 10 segundos:");
  clock.reading = {At(10, 0, 0), 0};
  EXPECT_EQ(monitor_->BeginProbe()->ConnectionString, "real");
}

TEST_F(ProbeLoop, NewLineRule) {
  Monitor();
  // The first probe always begins a line, stamped with its own time.
  Probe(At(10, 7, 35), 50);
  ASSERT_EQ(view.log.size(), 4u);
  EXPECT_EQ(view.log[3], Line("16/12/2026 10:07 ", {{63, '.'}}));
  // The same slot again: the character is replaced, no new line.
  Probe(At(10, 7, 39), 150);
  EXPECT_EQ(view.log[3], Line("16/12/2026 10:07 ", {{63, '-'}}));
  // A pause of more than 20 minutes with a higher column writes into the old line.
  Probe(At(10, 39, 55), 4000);
  ASSERT_EQ(view.log.size(), 4u);
  EXPECT_EQ(view.log[3], Line("16/12/2026 10:07 ", {{63, '-'}, {137, '*'}}));
  // A lower column begins a line.
  Probe(At(10, 40, 5), 2000);
  ASSERT_EQ(view.log.size(), 5u);
  EXPECT_EQ(view.log[4], Line("16/12/2026 10:40 ", {{18, '+'}}));
  EXPECT_EQ(view.caption, "Vigilix - (Tempo de Resposta: 2000 ms)");
  // Midnight.
  Probe(At(23, 59, 55), 10);
  Probe(At(0, 0, 5, 17), 10);
  ASSERT_EQ(view.log.size(), 6u);
  EXPECT_EQ(view.log[5], Line("17/12/2026 00:00 ", {{18, '.'}}));
  EXPECT_EQ(view.log[4], Line("16/12/2026 10:40 ", {{18, '+'}, {137, '.'}}));
}

TEST_F(ProbeLoop, Failures) {
  MonitorSettings settings;
  settings.ErrorsFile = Path("errors.txt");
  Monitor(settings);
  Probe(At(10, 0, 0), 20);
  Probe(At(10, 0, 10, 16, 5), 0, ProbeFailure::Exchange, "Connection reset");
  Probe(At(10, 0, 20, 16, 6), 0, ProbeFailure::Check, "Connection refused");
  EXPECT_EQ(view.log[3], Line("16/12/2026 10:00 ", {{18, '.'}, {19, '#'}}));
  EXPECT_EQ(view.caption, "Vigilix - (Tempo de Resposta: 20 ms)");
  const std::vector<std::string> errors = {
      "16/12/2026 10:00:10.005  Problema na conex\xE3o detectada (Connection reset).",
      "16/12/2026 10:00:20.006  Verifica\xE7\xE3o Falhou! (Connection refused)."};
  EXPECT_EQ(view.errors, errors);
  EXPECT_EQ(monitor_->ErrorLines(), errors);
  // Written in the locale's encoding, one line end each.
  EXPECT_EQ(Read(settings.ErrorsFile),
            InternalToConsole(errors[0]) + "\n" + InternalToConsole(errors[1]) + "\n");
  EXPECT_TRUE(view.fileErrors.empty());
}

TEST_F(ProbeLoop, OpeningASessionSetsTheLongPeriod) {
  Monitor();
  clock.reading = {At(10, 0, 0), 0};
  std::optional<ProbeJob> job = monitor_->BeginProbe();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->Open);
  EXPECT_EQ(view.period, 10000);
}

TEST_F(ProbeLoop, LogFileAtLineStartsAndClose) {
  MonitorSettings settings;
  settings.LogFile = Path("log.txt");
  Monitor(settings);
  Probe(At(10, 19, 55), 20);
  // Written before the new line: the three start-up lines only.
  EXPECT_EQ(Lines(Read(settings.LogFile)), 3u);
  Probe(At(10, 20, 5), 20);
  EXPECT_EQ(Lines(Read(settings.LogFile)), 4u);
  monitor_->Close(false);
  std::string all;
  for (const std::string& line : view.log) all += line + "\n";
  EXPECT_EQ(Read(settings.LogFile), all);
  EXPECT_EQ(view.log.back(), Line("16/12/2026 10:20 ", {{18, '.'}}));
}

TEST_F(ProbeLoop, UnwritableLogFileSkipsTheProbe) {
  MonitorSettings settings;
  settings.LogFile = Path("missing/log.txt");
  settings.ErrorsFile = Path("missing/errors.txt");
  Monitor(settings);
  EXPECT_FALSE(Probe(At(10, 7, 35), 20));
  EXPECT_EQ(view.log.size(), 3u);
  ASSERT_EQ(view.fileErrors.size(), 1u);
  EXPECT_EQ(view.fileErrors[0].rfind("Cannot create file \"" + settings.LogFile + "\". ", 0), 0u)
      << view.fileErrors[0];
  EXPECT_EQ(view.period, 1000);  // no session was asked for

  std::filesystem::create_directory(dir_ / "missing");
  EXPECT_TRUE(Probe(At(10, 7, 45), 20));
  EXPECT_EQ(view.log.size(), 4u);
  std::filesystem::remove_all(dir_ / "missing");

  // An error file that cannot be written after an exchange failure: a line of the second
  // kind with the file system's message, then one dialog for the second attempt.
  Probe(At(10, 7, 55), 0, ProbeFailure::Exchange, "reset");
  ASSERT_EQ(view.errors.size(), 2u);
  EXPECT_NE(view.errors[1].find("Verifica\xE7\xE3o Falhou! (Cannot create file"),
            std::string::npos);
  EXPECT_EQ(view.fileErrors.size(), 2u);
  EXPECT_EQ(view.log[3], Line("16/12/2026 10:07 ", {{64, '.'}, {65, '#'}}));
}

// The terminal view on a terminal whose width the test sets; what it writes is kept.
class TerminalView : public ProbeLoop {
 protected:
  ConsoleView& Console(int width, MonitorSettings settings = {}) {
    columns = width;
    console_ = std::make_unique<ConsoleView>(
        ConsoleOutput{[this](const std::string& text) { out += text; },
                      [this](const std::string& text) { err += text; }, [this] { return columns; }},
        TimeSeparators{});
    Monitor(settings, console_.get());
    out.clear();
    return *console_;
  }
  // The line as redrawn in place.
  static std::string Drawn(const std::string& line, const std::string& last = "") {
    return "\r" + line + last + "\x1b[K";
  }

  int columns = 0;
  std::string out, err;
  std::unique_ptr<ConsoleView> console_;
};

TEST_F(TerminalView, LastResponseTimeStaysShownOnANewLine) {
  Console(160);
  Probe(At(10, 19, 55), 42);
  EXPECT_EQ(out, Drawn(Line("16/12/2026 10:19 ", {})) +
                     Drawn(Line("16/12/2026 10:19 ", {{137, '.'}}), "  42 ms"));
  out.clear();
  // The next probe begins a line: the finished one stays, the new one shows the last time.
  clock.reading = {At(10, 20, 5), 1000};
  ASSERT_TRUE(monitor_->BeginProbe());
  EXPECT_EQ(out, "\n" + Drawn(Line("16/12/2026 10:20 ", {}), "  42 ms"));
  out.clear();
  monitor_->FinishProbe({ProbeFailure::Exchange, "reset", 0});
  EXPECT_EQ(out, "\r\x1b[K" + Drawn(Line("16/12/2026 10:20 ", {}), "  42 ms") +
                     Drawn(Line("16/12/2026 10:20 ", {{18, '#'}}), "  42 ms"));
}

TEST_F(TerminalView, ResizeSwitchesBetweenRedrawAndOneLinePerProbe) {
  ConsoleView& console = Console(100);
  Probe(At(10, 0, 0, 16, 5), 7);
  EXPECT_EQ(out, "16/12/2026 10:00:00.005  . 7 ms\n");
  out.clear();
  // Wide enough now: the line so far is drawn, and redrawn from then on.
  columns = 137;
  console.Resized();
  EXPECT_EQ(out, Drawn(Line("16/12/2026 10:00 ", {{18, '.'}})));
  columns = 160;
  console.Resized();
  out.clear();
  Probe(At(10, 0, 10), 150);
  EXPECT_EQ(out, Drawn(Line("16/12/2026 10:00 ", {{18, '.'}, {19, '-'}}), "  150 ms"));
  out.clear();
  // Too narrow again: the drawn line is ended where it stands, then one line per probe.
  columns = 80;
  console.Resized();
  Probe(At(10, 0, 20), 3);
  EXPECT_EQ(out, "\n16/12/2026 10:00:20.000  . 3 ms\n");
}

TEST_F(TerminalView, FileErrorPrintedOnceWhileItRepeats) {
  MonitorSettings settings;
  settings.LogFile = Path("missing/log.txt");
  Console(0, settings);
  const std::string enoent = "Cannot create file \"" + settings.LogFile + "\". " +
                             ArgumentToInternal(std::strerror(ENOENT)) + "\n";
  const std::string enotdir = "Cannot create file \"" + settings.LogFile + "\". " +
                              ArgumentToInternal(std::strerror(ENOTDIR)) + "\n";
  EXPECT_FALSE(Probe(At(10, 19, 0), 5));
  EXPECT_FALSE(Probe(At(10, 19, 1), 5));
  EXPECT_EQ(err, enoent);
  // Another message is printed, once.
  std::ofstream(Path("missing")) << "a file, not a folder";
  EXPECT_FALSE(Probe(At(10, 19, 2), 5));
  EXPECT_FALSE(Probe(At(10, 19, 3), 5));
  EXPECT_EQ(err, enoent + enotdir);
  // After a success the same failure is news again.
  std::filesystem::remove(Path("missing"));
  std::filesystem::create_directory(Path("missing"));
  EXPECT_TRUE(Probe(At(10, 19, 55), 5));
  std::filesystem::remove_all(Path("missing"));
  EXPECT_FALSE(Probe(At(10, 20, 0), 5));
  EXPECT_FALSE(Probe(At(10, 20, 1), 5));
  EXPECT_EQ(err, enoent + enotdir + enoent);
}

}  // namespace
}  // namespace ovnet
