#pragma once
// The monitor on Qt: the probe driver (timer, probe thread, hand-back of the outcome), the
// window Form5, the terminal view and the program's main. QObject parents own the widgets
// and the timer; the probe thread owns nothing of the window.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "ProbeMonitor.h"

class QCoreApplication;
class QMessageBox;
class QPlainTextEdit;
class QSplitter;
class QTimer;

namespace ovnet {

// Runs a ProbeMonitor's probes from a timer on the user-interface thread, each probe's
// network part on a detached thread of its own. Probes never overlap: a tick while one runs
// is remembered (once) and runs right after it.
class ProbeDriver : public QObject {
 public:
  ProbeDriver(MonitorSettings settings, MonitorView& view, ProbeClock& clock,
              TimeSeparators separators, QObject* parent);
  ~ProbeDriver() override;

  // The start-up lines, then the timer at 1000 ms.
  void Start();
  // The timer's tick: begin a probe unless one is running.
  void Tick();
  // Restart the timer with that period.
  void SetTimerPeriod(int milliseconds);
  // The closing steps (timer off, log file saved, session freed or interrupted); once.
  void Close();

  bool ProbeRunning() const { return running_; }
  bool Closed() const { return closed_; }
  ProbeMonitor& Monitor() { return monitor_; }
  QTimer* Timer() const { return timer_; }

 private:
  struct Mailbox;
  void Finish(const ProbeOutcome& outcome);

  ProbeMonitor monitor_;
  QTimer* timer_;
  bool running_ = false;
  bool pending_ = false;
  bool closed_ = false;
  std::shared_ptr<Mailbox> mailbox_;
};

// The monitor's window.
class Form5 : public QWidget, public MonitorView {
 public:
  Form5(MonitorSettings settings, ProbeClock& clock, TimeSeparators separators);
  ~Form5() override;

  ProbeDriver& Driver() { return *driver_; }
  QPlainTextEdit* LogBox() const { return log_; }
  QPlainTextEdit* ErrorsBox() const { return errors_; }
  QSplitter* Splitter() const { return splitter_; }
  // The file error dialog when one is shown.
  QMessageBox* ErrorDialog() const;
  // Called once the window has closed.
  std::function<void()> OnClosed;

  void AppendLog(const std::string& line) override;
  void ReplaceLogLine(int index, const std::string& line) override;
  void AppendError(const std::string& line) override;
  void SetCaption(const std::string& caption) override;
  void ReportFileError(const std::string& message) override;
  void SetTimerPeriod(int milliseconds) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QPlainTextEdit* log_;
  QPlainTextEdit* errors_;
  QSplitter* splitter_;
  QPointer<QWidget> dialog_;  // a QMessageBox
  ProbeDriver* driver_;
};

// The program's application object: a QCoreApplication in terminal mode, else a QApplication
// set up for the window.
std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool console);

}  // namespace ovnet
