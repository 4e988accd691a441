#include "MonitorQt.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QSplitter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ConsoleView.h"
#include "MonitorMain.h"
#include "acuPlatform.h"
#include "acuText.h"

namespace ovnet {

namespace {

QString Shown(const std::string& internal) {
  return QString::fromStdString(Cp1252ToUtf8(internal));
}

// Courier New where installed, else the metric-compatible Liberation Mono, else the
// system's fixed font; 8 points.
QFont GridFont() {
  const QStringList families = QFontDatabase::families();
  for (const char* name : {"Courier New", "Liberation Mono"}) {
    if (families.contains(QString::fromLatin1(name), Qt::CaseInsensitive)) {
      QFont font(QString::fromLatin1(name), 8);
      font.setStyleHint(QFont::TypeWriter);
      font.setFixedPitch(true);
      return font;
    }
  }
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSize(8);
  return font;
}

QPlainTextEdit* TextBox(const char* name, QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setReadOnly(true);
  // An undo history would keep every replaced grid line: megabytes a day.
  box->setUndoRedoEnabled(false);
  box->setLineWrapMode(QPlainTextEdit::NoWrap);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  box->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
  box->setFrameStyle(QFrame::Box | QFrame::Plain);
  box->setFont(GridFont());
  // The selection stays visible when the box has no focus.
  QPalette palette = box->palette();
  for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
    palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
  box->setPalette(palette);
  return box;
}

// SIGINT, SIGTERM and SIGHUP (a terminal or SSH session that goes away) close the monitor as
// the user would; SIGWINCH tells the terminal view its width changed. The handler only
// writes the signal's number to a pipe that the event loop watches.
int signalPipe[2] = {-1, -1};

extern "C" void OnSignal(int number) {
  const char byte = static_cast<char>(number);
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}

void WatchSignals(QObject* parent, std::function<void()> stop, std::function<void()> resized = {}) {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent,
                   [stop = std::move(stop), resized] {
                     char buffer[16];
                     bool stopNow = false, resize = false;
                     for (ssize_t n; (n = ::read(signalPipe[0], buffer, sizeof buffer)) > 0;) {
                       for (ssize_t i = 0; i < n; ++i)
                         (buffer[i] == SIGWINCH ? resize : stopNow) = true;
                     }
                     if (resize && resized) resized();
                     if (stopNow) stop();
                   });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
  if (resized) sigaction(SIGWINCH, &action, nullptr);
}

// Whether the monitor runs without a window: always where there is no display to use (a
// window toolkit without one aborts), else with "/console:1" (the last "/console:" counts).
bool WantsConsole(int argc, char** argv) {
  bool display = false;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    display = display || (value != nullptr && *value != '\0');
  }
  if (!display) return true;
  MonitorSettings switches;
  ReadCommandLine(switches, std::vector<std::string>(argv + 1, argv + argc));
  return switches.Console == "1";
}

}  // namespace

struct ProbeDriver::Mailbox {
  std::mutex Lock;
  ProbeDriver* Receiver = nullptr;  // guarded by Lock; none once the driver is gone
};

ProbeDriver::ProbeDriver(MonitorSettings settings, MonitorView& view, ProbeClock& clock,
                         TimeSeparators separators, QObject* parent)
    : QObject(parent),
      monitor_(std::move(settings), view, clock, separators),
      timer_(new QTimer(this)),
      mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->Receiver = this;
  timer_->setObjectName(QStringLiteral("Timer1"));
  connect(timer_, &QTimer::timeout, this, &ProbeDriver::Tick);
}

ProbeDriver::~ProbeDriver() {
  std::lock_guard lock(mailbox_->Lock);
  mailbox_->Receiver = nullptr;
}

void ProbeDriver::Start() {
  monitor_.Start();
  timer_->start(1000);
}

void ProbeDriver::SetTimerPeriod(int milliseconds) {
  timer_->start(milliseconds);
}

void ProbeDriver::Tick() {
  if (closed_) return;
  if (running_) {
    pending_ = true;
    return;
  }
  std::optional<ProbeJob> job = monitor_.BeginProbe();
  if (!job) return;
  running_ = true;
  std::thread([job = std::move(*job), mailbox = mailbox_] {
    ProbeOutcome outcome = RunProbeJob(job);
    std::lock_guard lock(mailbox->Lock);
    if (mailbox->Receiver != nullptr) {
      ProbeDriver* driver = mailbox->Receiver;
      QMetaObject::invokeMethod(
          driver, [driver, outcome] { driver->Finish(outcome); }, Qt::QueuedConnection);
    }
  }).detach();
}

void ProbeDriver::Finish(const ProbeOutcome& outcome) {
  running_ = false;
  if (closed_) return;
  monitor_.FinishProbe(outcome);
  if (pending_) {
    pending_ = false;
    Tick();
  }
}

void ProbeDriver::Close() {
  if (closed_) return;
  closed_ = true;
  timer_->stop();
  monitor_.Close(running_);
}

Form5::Form5(MonitorSettings settings, ProbeClock& clock, TimeSeparators separators)
    : log_(nullptr), errors_(nullptr), splitter_(nullptr), driver_(nullptr) {
  setObjectName(QStringLiteral("Form5"));
  setWindowTitle(QStringLiteral("Vigilix"));
  QFont font(QStringLiteral("Tahoma"), 8);
  setFont(font);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("Panel2"));
  outer->addWidget(panel);
  auto* inner = new QVBoxLayout(panel);
  inner->setContentsMargins(1, 1, 1, 1);
  splitter_ = new QSplitter(Qt::Vertical, panel);
  splitter_->setObjectName(QStringLiteral("Splitter1"));
  splitter_->setHandleWidth(3);
  splitter_->setChildrenCollapsible(false);
  inner->addWidget(splitter_);
  log_ = TextBox("log", splitter_);
  errors_ = TextBox("Errors", splitter_);
  splitter_->addWidget(log_);
  splitter_->addWidget(errors_);
  splitter_->setStretchFactor(0, 1);
  splitter_->setStretchFactor(1, 0);
  resize(1088, 223);
  move(0, 0);
  splitter_->setSizes({106, 112});

  driver_ = new ProbeDriver(std::move(settings), *this, clock, separators, this);
  driver_->Start();
}

Form5::~Form5() = default;

QMessageBox* Form5::ErrorDialog() const {
  return qobject_cast<QMessageBox*>(dialog_.data());
}

void Form5::AppendLog(const std::string& line) {
  log_->appendPlainText(Shown(line));
}

void Form5::ReplaceLogLine(int index, const std::string& line) {
  QTextBlock block = log_->document()->findBlockByNumber(index);
  if (!block.isValid()) return;
  QTextCursor cursor(block);
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  cursor.insertText(Shown(line));
}

void Form5::AppendError(const std::string& line) {
  errors_->appendPlainText(Shown(line));
}

void Form5::SetCaption(const std::string& caption) {
  setWindowTitle(Shown(caption));
}

void Form5::ReportFileError(const std::string& message) {
  if (driver_->Closed()) {
    // The window is going away: no dialog to keep it open.
    std::fputs((InternalToConsole(message) + "\n").c_str(), stderr);
    return;
  }
  // One dialog at a time, never modal: a new failure updates the one shown.
  if (QMessageBox* shown = ErrorDialog()) {
    shown->setText(Shown(message));
    return;
  }
  auto* dialog = new QMessageBox(QMessageBox::Critical, QStringLiteral("Vigilix"), Shown(message),
                                 QMessageBox::Ok, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(false);
  dialog->show();
  dialog_ = dialog;
}

void Form5::SetTimerPeriod(int milliseconds) {
  driver_->SetTimerPeriod(milliseconds);
}

void Form5::closeEvent(QCloseEvent* event) {
  driver_->Close();
  if (dialog_ != nullptr) dialog_->close();
  QWidget::closeEvent(event);
  if (OnClosed) OnClosed();
}

std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool console) {
  if (console) return std::make_unique<QCoreApplication>(argc, argv);
  // No application display name: the window systems' plug-ins append it to every window
  // title, and the caption must show exactly as set. The form's caption is the taskbar's text.
  return std::make_unique<QApplication>(argc, argv);
}

int MonitorMain(int argc, char** argv) {
  SetProgramArgv0(argc > 0 ? argv[0] : "");
  // A reader of standard output that goes away (terminal mode into a pipe) must not end
  // the monitor before its files are saved.
  std::signal(SIGPIPE, SIG_IGN);
  const bool console = WantsConsole(argc, argv);
  std::unique_ptr<QCoreApplication> app = MakeApplication(argc, argv, console);
  // Qt has set the process locale from the environment by now; everything below that reads
  // it does so once, before any probe thread runs.
  ConsoleIsUtf8();
  const TimeSeparators separators = LocaleTimeSeparators();
  try {
    MonitorStartUp();
  } catch (const std::exception& e) {
    std::fputs((InternalToConsole(e.what()) + "\n").c_str(), stderr);
    return 6;
  }

  MonitorSettings settings;
  ReadRegistrySettings(settings);
  std::vector<std::string> args, platformArgs(argv + 1, argv + argc);
  for (const std::string& arg : platformArgs) args.push_back(ArgumentToInternal(arg));
  ReadCommandLine(settings, args);
  ReadFileNames(settings, platformArgs);
  settings.ConnectionString =
      BuildConnectionString(settings, settings.Server, settings.Port, settings.SystemCode);

  bool probeRunning = false;
  if (console) {
    ConsoleView view(StandardConsole(), separators);
    auto* driver = new ProbeDriver(std::move(settings), view, SystemClock(), separators, app.get());
    view.OnSetTimerPeriod = [driver](int milliseconds) { driver->SetTimerPeriod(milliseconds); };
    WatchSignals(
        app.get(),
        [&] {
          driver->Close();
          view.Finish();
          QCoreApplication::quit();
        },
        [&view] { view.Resized(); });
    driver->Start();
    app->exec();
    probeRunning = driver->ProbeRunning();
    delete driver;
  } else {
    auto form = std::make_unique<Form5>(std::move(settings), SystemClock(), separators);
    form->OnClosed = [] { QCoreApplication::quit(); };
    WatchSignals(app.get(), [&form] { form->close(); });
    form->show();
    app->exec();
    probeRunning = form->Driver().ProbeRunning();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // A probe still waiting on the server keeps its thread and session: end without them.
  if (probeRunning) std::_Exit(0);
  return 0;
}

}  // namespace ovnet
