// The monitor's window on the offscreen platform, probing the simulator for real. The tests
// stop the window's timer and tick it themselves, so that every probe is one they asked for.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MonitorQt.h"
#include "acuText.h"
#include "apps/ProgramCopy.h"
#include "support/SimProcess.h"

namespace ovnet {
namespace {

using testing::Lines;
using testing::SimProcess;

std::string FromBox(const QPlainTextEdit* box) {
  return Utf8ToCp1252(box->toPlainText().toStdString());
}

class MonitorWindow : public ::testing::Test {
 protected:
  MonitorWindow() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovnet-win-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~MonitorWindow() override {
    form_.reset();
    std::filesystem::remove_all(dir_);
  }

  Form5& Open(const std::vector<std::string>& args) {
    MonitorSettings settings;
    ReadCommandLine(settings, args);
    settings.ConnectionString =
        BuildConnectionString(settings, settings.Server, settings.Port, settings.SystemCode);
    form_ = std::make_unique<Form5>(settings, SystemClock(), TimeSeparators{});
    form_->show();
    form_->Driver().Timer()->stop();
    return *form_;
  }
  Form5& Open(const SimProcess& sim, std::vector<std::string> more = {}) {
    more.insert(more.begin(),
                {"/server:127.0.0.1", "/port:" + std::to_string(sim.Port()), "/provider:tcp/ip"});
    return Open(more);
  }
  // One timer tick, waited for until its probe has ended.
  void Probe() {
    form_->Driver().Tick();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !form_->Driver().ProbeRunning(); }, 30000));
    form_->Driver().Timer()->stop();
  }
  std::vector<std::string> LogLines() const { return Lines(FromBox(form_->LogBox())); }
  std::vector<std::string> ErrorLines() const { return Lines(FromBox(form_->ErrorsBox())); }
  // The characters of the grid line (columns 18-137) without the blanks.
  std::string Marks() const {
    std::string marks;
    for (char c : LogLines().at(3).substr(17))
      if (c != ' ') marks += c;
    return marks;
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::string Scenario(const std::string& rules) const {
    std::string path = Path("scenario.xml");
    std::ofstream(path) << "<Scenario>" << rules << "</Scenario>";
    return path;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Form5> form_;
};

TEST_F(MonitorWindow, FormAsDesigned) {
  Form5& form = Open(std::vector<std::string>{});
  EXPECT_EQ(form.windowTitle(), "Vigilix");
  EXPECT_EQ(form.size(), QSize(1088, 223));
  EXPECT_EQ(form.pos(), QPoint(0, 0));
  for (QPlainTextEdit* box : {form.LogBox(), form.ErrorsBox()}) {
    EXPECT_TRUE(box->isReadOnly());
    EXPECT_EQ(box->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(box->focusPolicy() & Qt::TabFocus, 0);
    EXPECT_TRUE(QFontInfo(box->font()).fixedPitch());
    EXPECT_EQ(box->font().pointSize(), 8);
  }
  EXPECT_EQ(form.ErrorsBox()->height(), 112);
  EXPECT_NE(form.findChild<QWidget*>("Panel2"), nullptr);
  EXPECT_EQ(form.Driver().Timer()->objectName(), "Timer1");
  EXPECT_EQ(LogLines().size(), 3u);
}

TEST_F(MonitorWindow, SuccessfulProbe) {
  SimProcess sim;
  Form5& form = Open(sim, {"/file:" + Path("log.txt")});
  Probe();
  EXPECT_EQ(form.windowTitle().toStdString().rfind("Vigilix - (Tempo de Resposta: ", 0), 0u);
  ASSERT_EQ(LogLines().size(), 4u);
  EXPECT_EQ(LogLines()[3].size(), 137u);
  EXPECT_EQ(Marks(), ".");  // a loopback answer takes far less than 100 ms
  EXPECT_TRUE(ErrorLines().empty());
  // One probe frame, Code 14, no login before it.
  const std::vector<testing::Exchange> exchanges = testing::ParseExchanges(sim.Exchanges());
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].Type, 'R');
  EXPECT_EQ(exchanges[0].Code, 14);
  EXPECT_EQ(exchanges[0].Context, 0);
  EXPECT_EQ(exchanges[0].Signal, "");
  // The second probe goes through the same session.
  Probe();
  EXPECT_EQ(sim.Exchanges().size(), 2u);
  EXPECT_EQ(sim.Log().find("closed peer"), std::string::npos);
  // At close the log file gets every line.
  form.close();
  EXPECT_EQ(Lines(testing::detail::ReadWholeFile(Path("log.txt"))).size(), 4u);
}

TEST_F(MonitorWindow, ExchangeFailures) {
  struct Case {
    const char* Rule;
    std::string Message;
  } cases[] = {
      {"<Probe><Answer Code=\"2\"><MESSAGE>Falha geral</MESSAGE></Answer></Probe>", "Falha geral"},
      {"<Probe Drop=\"1\"/>", "Synapse TCP/IP Socket error 10054: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rule);
    SimProcess sim({"--scenario", Scenario(c.Rule)});
    Open(sim, {"/errorsfile:" + Path("errors.txt")});
    Probe();
    Probe();
    EXPECT_EQ(Marks(), "#");
    EXPECT_EQ(form_->windowTitle(), "Vigilix");
    ASSERT_EQ(ErrorLines().size(), 2u);
    const std::string tail = "  Problema na conex\xE3o detectada (" + c.Message + ").";
    EXPECT_EQ(ErrorLines()[0].substr(23), tail);
    EXPECT_EQ(Lines(Utf8ToCp1252(testing::detail::ReadWholeFile(Path("errors.txt")))),
              ErrorLines());
    // The failed session is dropped: the second probe connected again.
    size_t connections = 0;
    for (const std::string& line : Lines(sim.Log())) connections += line.rfind("connected", 0) == 0;
    EXPECT_EQ(connections, 2u);
  }
}

TEST_F(MonitorWindow, SessionCannotOpen) {
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  } cases[] = {
      {{"/server:127.0.0.1", "/port:1"}, "List index out of bounds (-1)"},
      {{"/server:127.0.0.1", "/port:" + std::to_string(testing::ClosedPort()), "/provider:tcp/ip"},
       "Synapse TCP/IP Socket error 10061: Connection refused"},
  };
  for (const Case& c : cases) {
    Open(c.Args);
    Probe();
    Probe();
    EXPECT_EQ(Marks(), "");
    EXPECT_EQ(form_->windowTitle(), "Vigilix");
    ASSERT_EQ(ErrorLines().size(), 2u);  // the second probe tried to open again
    EXPECT_EQ(ErrorLines()[1].substr(23), "  Verifica\xE7\xE3o Falhou! (" + c.Message + ").");
  }
}

TEST_F(MonitorWindow, ProbeThroughTheHttpTunnel) {
  SimProcess sim({"--http-port", "0"});
  Form5& form =
      Open({"/provider:HTTP", "/server:app1", "/port:5345",
            "/httptunnelurl:http://127.0.0.1:" + std::to_string(sim.HttpPort()) + "/tunnel",
            "/httptunnelpassword:s;cret"});
  EXPECT_NE(LogLines()[0].find(";HTTPTunnelPassword=********;"), std::string::npos)
      << LogLines()[0];
  Probe();
  Probe();
  EXPECT_TRUE(ErrorLines().empty()) << FromBox(form.ErrorsBox());
  EXPECT_EQ(Marks(), std::string(Marks().size(), '.'));
  EXPECT_FALSE(Marks().empty());
  EXPECT_EQ(form.windowTitle().toStdString().rfind("Vigilix - (Tempo de Resposta: ", 0), 0u);
  const std::vector<testing::Exchange> exchanges = testing::ParseExchanges(sim.Exchanges());
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[1].Code, 14);
}

TEST_F(MonitorWindow, UnwritableLogFileShowsOneDialog) {
  SimProcess sim;
  Form5& form = Open(sim, {"/file:" + Path("missing/log.txt")});
  Probe();
  Probe();
  ASSERT_NE(form.ErrorDialog(), nullptr);
  EXPECT_EQ(form.findChildren<QMessageBox*>().size(), 1);
  EXPECT_EQ(Utf8ToCp1252(form.ErrorDialog()->text().toStdString())
                .rfind("Cannot create file \"" + Path("missing/log.txt") + "\".", 0),
            0u);
  // No line begun, no request sent.
  EXPECT_EQ(LogLines().size(), 3u);
  EXPECT_TRUE(sim.Exchanges().empty());
  // A new failure while the dialog is shown updates it.
  form.ReportFileError("Cannot create file \"x\". Disk full");
  EXPECT_EQ(form.findChildren<QMessageBox*>().size(), 1);
  EXPECT_EQ(form.ErrorDialog()->text(), "Cannot create file \"x\". Disk full");
  // The window still closes; the failure at close goes to standard error.
  form.close();
  EXPECT_TRUE(form.Driver().Closed());
}

TEST_F(MonitorWindow, RespondsWhileAProbeWaits) {
  SimProcess sim({"--scenario", Scenario("<Probe Delay=\"1500\"/>")});
  Form5& form = Open(sim);
  form.Driver().Tick();
  ASSERT_TRUE(form.Driver().ProbeRunning());
  // Events are handled while the probe waits; more ticks make one more probe, afterwards.
  bool handled = false;
  QTimer::singleShot(0, [&handled] { handled = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return handled; }, 30000));
  EXPECT_TRUE(form.Driver().ProbeRunning());
  form.Driver().Tick();
  form.Driver().Tick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return sim.Exchanges().size() == 2; }, 30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Driver().ProbeRunning(); }, 30000));
  form.Driver().Timer()->stop();
  EXPECT_EQ(sim.Exchanges().size(), 2u);
}

TEST_F(MonitorWindow, ClosesWithoutWaitingForTheProbe) {
  // The simulator logs the exchange after the delay, and waits it out before it stops.
  SimProcess sim({"--scenario", Scenario("<Probe Delay=\"10000\"/>")});
  Form5& form = Open(sim, {"/file:" + Path("log.txt")});
  form.Driver().Tick();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return sim.Log().find("connected") != std::string::npos; }, 30000));
  form.close();
  EXPECT_TRUE(form.Driver().Closed());
  EXPECT_EQ(Lines(testing::detail::ReadWholeFile(Path("log.txt"))).size(), 4u);
  // The waiting probe is cut short (its link interrupted) and leaves the window as it was.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Driver().ProbeRunning(); }, 30000));
  EXPECT_TRUE(sim.Exchanges().empty());
  EXPECT_TRUE(ErrorLines().empty());
  EXPECT_EQ(Marks(), "");
}

TEST_F(MonitorWindow, CaptionShownExactly) {
  SimProcess sim;
  Form5& form = Open(sim);
  Probe();
  const std::string caption = form.windowTitle().toStdString();
  EXPECT_EQ(caption.rfind("Vigilix - (Tempo de Resposta: ", 0), 0u);
  EXPECT_EQ(caption.substr(caption.size() - 4), " ms)");
  // The window systems' plug-ins append an application display name, when the program sets
  // one, to every title they show; without one the title bar shows the caption as it is.
  EXPECT_EQ(QGuiApplication::applicationDisplayName().toStdString(),
            QCoreApplication::applicationName().toStdString());
}

// A clock the test sets.
class SetClock : public ProbeClock {
 public:
  ClockReading Now() override { return reading; }
  ClockReading reading;
};

// Bytes the C library's allocator has handed out and not taken back.
size_t HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Characters and lines the two boxes hold.
size_t TextHeld(const Form5& form) {
  return static_cast<size_t>(form.LogBox()->document()->characterCount() +
                             form.ErrorsBox()->document()->characterCount());
}
size_t LinesHeld(const Form5& form) {
  return static_cast<size_t>(form.LogBox()->blockCount() + form.ErrorsBox()->blockCount());
}

// What keeping one more line costs besides its characters, measured: about 1 KiB for its
// block and layout in the box's document and the monitor's own copy of it for the files.
constexpr size_t kLineBookkeeping = 1024;

TEST(MonitorWindowMemory, HeapGrowsOnlyWithTheTextShown) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not report to mallinfo2";
#endif
  SetClock clock;
  Form5 form(MonitorSettings{}, clock, TimeSeparators{});
  form.show();
  ProbeMonitor& monitor = form.Driver().Monitor();
  // A day of probes every 10 seconds, one in 100 failing; no network: each probe's outcome
  // is handed to the monitor as its thread would. The boxes' storage is compacted now and
  // then, so a day's heap is its lowest reading over the day's second half.
  auto day = [&](int number) {
    size_t lowest = SIZE_MAX;
    for (int i = 0; i < 8640; ++i) {
      const int second = i * 10;
      clock.reading = {{2026, 12, 14 + number, second / 3600, second / 60 % 60, second % 60, 0},
                       (number * 86400 + second) * int64_t{1000}};
      EXPECT_TRUE(monitor.BeginProbe());
      form.Driver().Timer()->stop();
      if (i % 100 == 99)
        monitor.FinishProbe({ProbeFailure::Exchange, "Connection reset by peer", 0});
      else
        monitor.FinishProbe({std::nullopt, "", 3 + i % 400});
      if (i % 360 == 0) QCoreApplication::processEvents();
      if (i >= 4320) lowest = std::min(lowest, HeapInUse());
    }
    return lowest;
  };
  const size_t first = day(0), text = TextHeld(form), lines = LinesHeld(form);
  const size_t second = day(1);
  const size_t grown = second - std::min(first, second);
  const size_t added =
      (TextHeld(form) - text) * sizeof(QChar) + (LinesHeld(form) - lines) * kLineBookkeeping;
  // With an undo history the second day alone grows by megabytes.
  EXPECT_LE(grown, 2 * added) << (TextHeld(form) - text) << " characters and "
                              << (LinesHeld(form) - lines) << " lines added";
}

}  // namespace
}  // namespace ovnet

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The program's own application set-up.
  std::unique_ptr<QCoreApplication> app = ovnet::MakeApplication(argc, argv, false);
  ovnet::MonitorStartUp();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
