// End to end: the real Sondrel against the simulator, in its window on the offscreen
// platform and in terminal mode, stopped with SIGTERM; its files and output checked.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/ProgramCopy.h"
#include "support/DecimalCommaLocale.h"

namespace ovnet::testing {
namespace {

// Wait (polling, up to 30 s) until the condition holds.
bool WaitUntil(const std::function<bool()>& condition) {
  // The steady clock does not jump when the system time is changed, so the limit holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tried before the first sleep and once more after the last one, so a result
  // that arrives during the final pause still counts. The limit is not enforced while the
  // condition itself runs.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Sondrel started from its copy's directory with its output in files there, under a
// settings store of its own (empty).
class Sondrel {
 public:
  // Standard output to the file stdout.txt, or to terminal when given.
  Sondrel(const ProgramCopy& copy, const std::vector<std::string>& args,
          std::vector<std::string> env, int terminal = -1)
      : copy_(copy) {
    // Without these two, the settings of whoever runs the tests could change the server, the
    // provider or the timeout.
    env.push_back("XDG_CONFIG_HOME=" + copy.PathOf("config"));
    env.push_back("XDG_CONFIG_DIRS=" + copy.PathOf("config-dirs"));
    // A given terminal is duplicated, because out is closed below and the caller's own descriptor
    // must stay open. Close-on-exec keeps these descriptors from leaking into other programs the
    // test starts.
    int out = terminal >= 0 ? ::fcntl(terminal, F_DUPFD_CLOEXEC, 0)
                            : ::open(copy.PathOf("stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Standard error goes to a file even when a terminal is given, so the terminal receives
    // standard output alone.
    int err =
        ::open(copy.PathOf("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The copy's directory is the working directory, so relative names such as log.txt land where
    // File looks for them. Once the program is started, this process no longer needs its own two
    // descriptors.
    pid_ = detail::Spawn(copy.PathOf("Sondrel"), args, out, err, copy.Dir().string(), env);
    ::close(out);
    ::close(err);
  }
  // Stops the program when a failed ASSERT leaves the test before its own call of Stop.
  ~Sondrel() {
    if (pid_ > 0) Stop();
  }
  // Send the signal and wait; answers the exit code.
  int Stop(int signal = SIGTERM) {
    int code = detail::SignalAndWait(pid_, signal);
    // Marks the program as gone. Otherwise the destructor would signal the same number again,
    // which may by then belong to another process.
    pid_ = -1;
    return code;
  }
  std::string File(const std::string& name) const {
    return detail::ReadWholeFile(copy_.PathOf(name));
  }

 private:
  // Only a reference, so the copy must outlive this object: tests declare the copy first.
  const ProgramCopy& copy_;
  pid_t pid_ = -1;

 public:
  // For signals that should not end the program, such as SIGWINCH, where Stop would wait for an
  // exit.
  pid_t Pid() const { return pid_; }
};

// The extra switches come last, and a later switch replaces an earlier one, so a test can pass
// another /file: to override log.txt.
std::vector<std::string> Args(int port, const std::vector<std::string>& more) {
  std::vector<std::string> args{"/server:127.0.0.1", "/port:" + std::to_string(port),
                                "/provider:tcp/ip", "/file:log.txt", "/errorsfile:errors.txt"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Stops before the port number, which is known only once the simulator runs.
const std::string kHeader = "Connection String: provider=tcp/ip;servername=127.0.0.1;portnumber=";

TEST(SondrelProgram, WindowProbesAndSavesItsFilesOnSigterm) {
  // Declared before the program, so it is destroyed after it and the server outlives its client.
  SimProcess sim;
  ProgramCopy copy("Sondrel");
  Sondrel sondrel(copy, Args(sim.Port(), {}), {"QT_QPA_PLATFORM=offscreen", "LC_ALL=C"});
  ASSERT_TRUE(WaitUntil([&] { return !sim.Exchanges().empty(); })) << sim.Log();
  EXPECT_EQ(sondrel.Stop(), 0);
  const std::vector<std::string> log = Lines(sondrel.File("log.txt"));
  // An ASSERT, because the lines below index into the log.
  ASSERT_EQ(log.size(), 4u) << sondrel.File("log.txt");
  EXPECT_EQ(log[0], kHeader + std::to_string(sim.Port()) + ";systemcode=48;timeout=15000");
  // 17 characters of date, time and blank, as in "dd/mm/yyyy hh:mm ", and 120 grid columns make
  // 137.
  EXPECT_EQ(log[3].size(), 137u);
  // The search starts behind the 17 characters of the time stamp, so it finds a mark in the grid
  // only.
  EXPECT_NE(log[3].find('.', 17), std::string::npos);
  // No failure: no errors file.
  EXPECT_FALSE(std::filesystem::exists(copy.PathOf("errors.txt")));
}

TEST(SondrelProgram, SigtermDuringAProbeEndsTheProgram) {
  ProgramCopy copy("Sondrel");
  copy.Write("scenario.xml", "<Scenario><Probe Delay=\"10000\"/></Scenario>");
  // Started after the scenario file is written, as it is told to read it; hence the copy comes
  // first here.
  SimProcess sim({"--scenario", copy.PathOf("scenario.xml")});
  Sondrel sondrel(copy, Args(sim.Port(), {}), {"QT_QPA_PLATFORM=offscreen", "LC_ALL=C"});
  // Waits for the connection and not for an exchange, because the delayed exchange would show up
  // too late for a signal during the probe.
  ASSERT_TRUE(WaitUntil([&] { return sim.Log().find("connected") != std::string::npos; }));
  EXPECT_EQ(sondrel.Stop(), 0);
  EXPECT_TRUE(sim.Exchanges().empty());  // the probe had not been answered
  // The probe had already begun its grid line, so the log holds it even without an answer.
  EXPECT_EQ(Lines(sondrel.File("log.txt")).size(), 4u);
}

TEST(SondrelProgram, WindowWritesFailuresToTheErrorsFile) {
  ProgramCopy copy("Sondrel");
  Sondrel sondrel(copy, Args(ClosedPort(), {}), {"QT_QPA_PLATFORM=offscreen", "LC_ALL=C"});
  // Polled while the program runs: failures are written as they happen, not at exit like the log.
  ASSERT_TRUE(WaitUntil([&] { return !sondrel.File("errors.txt").empty(); }));
  EXPECT_EQ(sondrel.Stop(), 0);
  const std::vector<std::string> errors = Lines(sondrel.File("errors.txt"));
  // At least one and not exactly one, since another probe may fail before the signal arrives.
  ASSERT_GE(errors.size(), 1u);
  // The ".*" skips the accented letters and the blank before "Falhou!", so the check does not
  // depend on how they are encoded under LC_ALL=C.
  EXPECT_TRUE(
      std::regex_match(errors[0], std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}  Verifica.*)"
                                             R"(Falhou! \(Synapse TCP/IP Socket error 10061: )"
                                             R"(Connection refused\)\.)")))
      << errors[0];
  EXPECT_EQ(Lines(sondrel.File("log.txt")).size(), 4u);
}

TEST(SondrelProgram, TerminalModeWritesOneLinePerProbe) {
  SimProcess sim;
  ProgramCopy copy("Sondrel");
  // A display is named, but the switch wins; standard output is a file, not a terminal.
  Sondrel sondrel(copy, Args(sim.Port(), {"/CONSOLE:1"}),
                  {"QT_QPA_PLATFORM=offscreen", "LC_ALL=C"});
  // Three heading lines come first, so the fourth line is the first probe's.
  ASSERT_TRUE(WaitUntil([&] { return Lines(sondrel.File("stdout.txt")).size() >= 4; }))
      << sondrel.File("stdout.txt") << sondrel.File("stderr.txt");
  EXPECT_EQ(sondrel.Stop(), 0);
  const std::vector<std::string> out = Lines(sondrel.File("stdout.txt"));
  EXPECT_EQ(out[0], kHeader + std::to_string(sim.Port()) + ";systemcode=48;timeout=15000");
  EXPECT_EQ(out[2], "Monitorando a cada 10 segundos:");
  EXPECT_TRUE(
      std::regex_match(out[3], std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}  \. \d+ ms)")))
      << out[3];
  EXPECT_EQ(Lines(sondrel.File("log.txt")).size(), 4u);
}

TEST(SondrelProgram, FilesInTheLocalesEncoding) {
  DecimalCommaLocale locale;
  if (!locale.Enter()) GTEST_SKIP() << locale.Problem();
  ProgramCopy copy("Sondrel");
  copy.Write(
      "scenario.xml",
      "<Scenario><Probe><Answer Code=\"1\"><MESSAGE>Servi\xC3\xA7o em manuten\xC3\xA7\xC3\xA3o"
      "</MESSAGE></Answer></Probe></Scenario>");
  SimProcess sim({"--scenario", copy.PathOf("scenario.xml")});
  // LOCPATH (set by Enter) passes on to the program. The C library's setlocale keeps a
  // block it parsed LOCPATH into, which the leak checker of sanitizer builds would report.
  copy.Write("lsan.supp", "leak:__argz_add_sep\n");
  Sondrel sondrel(copy, Args(sim.Port(), {"/console:1"}),
                  {std::string("LC_ALL=") + DecimalCommaLocale::kName,
                   "LSAN_OPTIONS=suppressions=" + copy.PathOf("lsan.supp")});
  ASSERT_TRUE(WaitUntil([&] { return !sondrel.File("errors.txt").empty(); }));
  EXPECT_EQ(sondrel.Stop(), 0);
  const std::string line =
      "  Problema na conex\xC3\xA3o detectada (Servi\xC3\xA7o em manuten\xC3\xA7\xC3\xA3o).\n";
  // The stamp "dd/mm/yyyy hh:mm:ss.mmm" has 23 characters. All the rest is compared, so the file
  // must hold exactly this one failure.
  EXPECT_EQ(sondrel.File("errors.txt").substr(23), line);
  EXPECT_NE(sondrel.File("stderr.txt").find(line), std::string::npos);
}

TEST(SondrelProgram, TerminalModeWithoutADisplay) {
  // Without a display the window cannot open, whatever /console: asks.
  const std::vector<std::string> switches[] = {{}, {"/console:0"}, {"/console:"}, {"/console:1"}};
  for (const std::vector<std::string>& more : switches) {
    // The first entry is an empty list, where more[0] would not exist.
    SCOPED_TRACE(more.empty() ? "no /console:" : more[0]);
    ProgramCopy copy("Sondrel");
    Sondrel sondrel(copy, Args(ClosedPort(), more),
                    {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY=", "LC_ALL=C"});
    ASSERT_TRUE(WaitUntil([&] { return !sondrel.File("stderr.txt").empty(); }));
    EXPECT_EQ(sondrel.Stop(), 0);
    EXPECT_NE(sondrel.File("stderr.txt").find("Falhou! (Synapse TCP/IP Socket error 10061"),
              std::string::npos)
        << sondrel.File("stderr.txt");
    // Only the heading: a failed probe is reported on standard error and adds no line here.
    EXPECT_EQ(Lines(sondrel.File("stdout.txt")).size(), 3u);
  }
}

TEST(SondrelProgram, SighupSavesTheLogLikeSigterm) {
  for (const char* mode : {"/console:0", "/console:1"}) {
    SCOPED_TRACE(mode);
    SimProcess sim;
    ProgramCopy copy("Sondrel");
    Sondrel sondrel(copy, Args(sim.Port(), {mode}), {"QT_QPA_PLATFORM=offscreen", "LC_ALL=C"});
    ASSERT_TRUE(WaitUntil([&] { return !sim.Exchanges().empty(); })) << sim.Log();
    // By default SIGHUP kills a process, so exit code 0 and a saved log show that the program
    // handles it, with a window and without.
    EXPECT_EQ(sondrel.Stop(SIGHUP), 0);
    const std::vector<std::string> log = Lines(sondrel.File("log.txt"));
    ASSERT_EQ(log.size(), 4u) << sondrel.File("log.txt");
    EXPECT_NE(log[3].find('.', 17), std::string::npos);
  }
}

TEST(SondrelProgram, FileNamesOpenedWithTheBytesGiven) {
  // Names that Windows-1252 cannot hold, on a UTF-8 locale.
  const std::string logName = "\xE6\x97\xA5\xE5\xBF\x97.txt",
                    errorsName = "\xE9\x94\x99\xE8\xAF\xAF.txt";
  ProgramCopy copy("Sondrel");
  Sondrel sondrel(
      copy, Args(ClosedPort(), {"/file:" + logName, "/errorsfile:" + errorsName, "/console:1"}),
      {"LC_ALL=C.UTF-8"});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(copy.PathOf(errorsName)); }))
      << sondrel.File("stderr.txt");
  EXPECT_EQ(sondrel.Stop(), 0);
  EXPECT_EQ(Lines(sondrel.File(logName)).size(), 4u);
  EXPECT_NE(sondrel.File(errorsName).find("Connection refused"), std::string::npos);
  // Each name has two characters of three bytes. Converted to Windows-1252 with a question mark
  // for each, both would become this one name.
  EXPECT_FALSE(std::filesystem::exists(copy.PathOf("??.txt")));
}

// A pseudo-terminal of a given width; Read gathers what was written to it.
class Terminal {
 public:
  // The test keeps its own slave descriptor open, so reading the master does not fail with an
  // error before the program starts or after it ends.
  explicit Terminal(unsigned short columns) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master_);
    ::unlockpt(master_);
    // The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps it from becoming the
    // test's controlling terminal.
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    Resize(columns);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Terminal() {
    ::close(slave_);
    ::close(master_);
  }
  int Slave() const { return slave_; }
  void Resize(unsigned short columns) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    ::ioctl(slave_, TIOCSWINSZ, &size);
  }
  // The master does not block, so the loop ends as soon as nothing is waiting. Text is added to
  // what came before, so a pattern split over two reads is still found. Polling also drains the
  // terminal, whose full buffer would stall the program.
  const std::string& Read() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;)
      text_.append(buffer, static_cast<size_t>(n));
    return text_;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string text_;
};

TEST(SondrelProgram, TerminalModeRedrawsTheLineOnAWideTerminal) {
  // A grid line takes 137 columns and the response time follows it, so 160 is wide enough and 100
  // is not. In the patterns \r returns to the line's start, \x1b[K erases what is left of the old
  // line, and \r\n is how the terminal passes on a plain newline.
  const struct {
    unsigned short Columns;
    std::regex Probe;
  } cases[] = {
      // The grid line redrawn in place, the last response time after it.
      {160, std::regex(R"(\r\d\d/\d\d/\d{4} \d\d:\d\d [ .]{120}  \d+ ms\x1b\[K)")},
      // Narrower than a grid line: one line per probe.
      {100, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}  \. \d+ ms\r\n)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Columns);
    SimProcess sim;
    ProgramCopy copy("Sondrel");
    Terminal terminal(c.Columns);
    Sondrel sondrel(copy, Args(sim.Port(), {"/console:1"}), {"LC_ALL=C"}, terminal.Slave());
    ASSERT_TRUE(WaitUntil([&] { return std::regex_search(terminal.Read(), c.Probe); }))
        << terminal.Read();
    EXPECT_EQ(sondrel.Stop(), 0);
    // Position 0: nothing, not even a control sequence, precedes the heading.
    EXPECT_EQ(terminal.Read().find("Connection String: "), 0u);
  }
}

TEST(SondrelProgram, TerminalModeFollowsTheTerminalsWidth) {
  const std::regex line(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}  \. \d+ ms\r\n)");
  const std::regex redrawn(R"(\r\d\d/\d\d/\d{4} \d\d:\d\d [ .]{120}  \d+ ms\x1b\[K)");
  SimProcess sim;
  ProgramCopy copy("Sondrel");
  Terminal terminal(100);
  Sondrel sondrel(copy, Args(sim.Port(), {"/console:1"}), {"LC_ALL=C"}, terminal.Slave());
  // Waits for a whole probe line first, so the narrow form is in use before the width changes. The
  // two patterns cannot match the same text: this one needs seconds and a line end, the other the
  // 120 grid columns.
  ASSERT_TRUE(WaitUntil([&] { return std::regex_search(terminal.Read(), line); }))
      << terminal.Read();
  // Widened: the grid line is drawn at once, without waiting for the next probe.
  terminal.Resize(160);
  ::kill(sondrel.Pid(), SIGWINCH);
  ASSERT_TRUE(WaitUntil([&] { return std::regex_search(terminal.Read(), redrawn); }))
      << terminal.Read();
  EXPECT_EQ(sondrel.Stop(), 0);
}

}  // namespace
}  // namespace ovnet::testing
