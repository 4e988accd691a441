// Takes the README's picture of the window: Form5 probing a simulator for real, its grid
// spread over a few minutes by a clock that steps 10 seconds per probe, the simulator
// stopped for a while so that failures show, then QWidget::grab into a PNG.
//
// Usage: sondrel_screenshot OVNETSIM OUTPUT.png (with QT_QPA_PLATFORM=offscreen).

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "MonitorQt.h"

namespace {

using namespace ovnet;

// Local time from a fixed start plus the steps taken; milliseconds from the real clock, so
// the response times are measured.
class SteppingClock : public ProbeClock {
 public:
  SteppingClock() { elapsed_.start(); }
  ClockReading Now() override {
    const int seconds = 9 * 3600 + 41 * 60 + 2 + step_ * 10;
    LocalTime t{2026,
                3,
                12,
                seconds / 3600,
                seconds / 60 % 60,
                seconds % 60,
                static_cast<int>(elapsed_.elapsed() % 1000)};
    return {t, elapsed_.elapsed()};
  }
  void Step() { ++step_; }

 private:
  QElapsedTimer elapsed_;
  int step_ = 0;
};

// The simulator on a port (0: any); answers the port it listens on, 0 on failure.
int StartSimulator(QProcess& sim, const QString& program, int port) {
  sim.start(program, {QStringLiteral("--port"), QString::number(port)});
  if (!sim.waitForStarted() || !sim.waitForReadyRead(10000)) return 0;
  const QString line = QString::fromLatin1(sim.readLine()).trimmed();
  return line.section(QLatin1Char(':'), -1).toInt();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fputs("Usage: sondrel_screenshot OVNETSIM OUTPUT.png\n", stderr);
    return 2;
  }
  MonitorStartUp();
  const QString simulator = QString::fromLocal8Bit(argv[1]);
  auto sim = std::make_unique<QProcess>();
  const int port = StartSimulator(*sim, simulator, 0);
  if (port == 0) {
    std::fputs("the simulator did not start\n", stderr);
    return 1;
  }

  MonitorSettings settings;
  ReadCommandLine(settings,
                  {"/server:127.0.0.1", "/port:" + std::to_string(port), "/provider:tcp/ip"});
  settings.Timeout = "15000";
  settings.SystemCode = "48";
  settings.HTTPTunnelProtocolVersion = "1.1";
  settings.ConnectionString =
      BuildConnectionString(settings, settings.Server, settings.Port, settings.SystemCode);
  SteppingClock clock;
  Form5 form(settings, clock, TimeSeparators{});
  form.show();
  form.Driver().Timer()->stop();

  for (int probe = 0; probe < 95; ++probe) {
    if (probe == 60) sim->terminate(), sim->waitForFinished();
    if (probe == 64 && StartSimulator(*sim, simulator, port) == 0) return 1;
    form.Driver().Tick();
    while (form.Driver().ProbeRunning()) {
      QCoreApplication::processEvents();
      QThread::msleep(5);
    }
    form.Driver().Timer()->stop();
    clock.Step();
  }
  QCoreApplication::processEvents();
  const bool saved = form.grab().save(QString::fromLocal8Bit(argv[2]), "PNG");
  sim->terminate();
  sim->waitForFinished();
  return saved ? 0 : 1;
}
