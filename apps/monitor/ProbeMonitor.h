#pragma once
// The probe loop without a window. A probe has three steps: Begin on the user-interface
// thread (column, new line, log file, timer period), RunProbeJob on a thread of its own (the
// session and the exchange, which block), Finish back on the user-interface thread (the
// grade, the caption, the failure lines, the files). ProbeMonitor owns the texts of both
// lists and writes the files; the view only shows them. The session lives in a slot shared
// with the probe thread, so that a probe still running when the monitor closes keeps it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MonitorSettings.h"
#include "ProbeGrid.h"
#include "ovuSession.h"

namespace ovnet {

// What the probe loop shows. Every call comes on the user-interface thread.
class MonitorView {
 public:
  virtual ~MonitorView() = default;
  virtual void AppendLog(const std::string& line) = 0;
  virtual void ReplaceLogLine(int index, const std::string& line) = 0;
  virtual void AppendError(const std::string& line) = 0;
  virtual void SetCaption(const std::string& caption) = 0;
  // A file could not be written (message of the file system).
  virtual void ReportFileError(const std::string& message) = 0;
  // A file was written.
  virtual void FileSaved() {}
  // Restart the timer with that period.
  virtual void SetTimerPeriod(int milliseconds) = 0;
  // A probe got its answer at that time, graded.
  virtual void ProbeAnswered(const LocalTime& /*at*/, char /*grade*/, int64_t /*ms*/) {}
};

// The probes' session, shared between the monitor and the thread of a running probe.
struct ProbeSessionSlot {
  std::mutex Lock;
  std::unique_ptr<ovSession> Session;  // guarded by Lock; used unlocked by the running probe
  bool Closed = false;                 // the monitor has closed: a late session is dropped
  ~ProbeSessionSlot();
};

// The network part of one probe, handed to another thread.
struct ProbeJob {
  std::shared_ptr<ProbeSessionSlot> Slot;
  std::string ConnectionString;
  bool Open = false;  // open a new session first
  int64_t Start = 0;  // t0 in clock milliseconds
  ProbeClock* Clock = nullptr;
};

// What the network part found.
struct ProbeOutcome {
  std::optional<ProbeFailure> Failure;
  std::string Message;  // the error's message on failure
  int64_t Elapsed = 0;  // response time in milliseconds on success
};

// The start-up of every program: the configuration file, then the monitor's link classes in
// order. Raises the configuration's read or XML error.
void MonitorStartUp();

// Open the session when asked, send the probe request (Code 14, no fields) with the server
// error check, measure; on failure the session is freed. Never raises.
ProbeOutcome RunProbeJob(const ProbeJob& job);

// Write the lines to a file in the locale's encoding, each ended by the platform's line end,
// replacing its content. The path is the platform's name of the file, used as it is. Raises
// std::runtime_error "Cannot create file "<path>". <reason>" (the path shown as text).
void SaveLines(const std::string& path, const std::vector<std::string>& lines);

class ProbeMonitor {
 public:
  // The settings must have their ConnectionString; the view and clock outlive the monitor.
  ProbeMonitor(MonitorSettings settings, MonitorView& view, ProbeClock& clock,
               TimeSeparators separators);
  ~ProbeMonitor();
  ProbeMonitor(const ProbeMonitor&) = delete;
  ProbeMonitor& operator=(const ProbeMonitor&) = delete;

  // The three start-up lines of the log (passwords of the connection string masked).
  void Start();
  // The first part of a probe; answers the job to run, or nothing when the probe ends here
  // (the log file could not be written at a line start).
  std::optional<ProbeJob> BeginProbe();
  // The last part of a probe, with what its job found.
  void FinishProbe(const ProbeOutcome& outcome);
  // Save the log file and free the session; a probe still running keeps its session (a TCP
  // link is interrupted so that its thread ends soon).
  void Close(bool probeRunning);

  const std::vector<std::string>& LogLines() const { return log_; }
  const std::vector<std::string>& ErrorLines() const { return errors_; }
  const MonitorSettings& Settings() const { return settings_; }
  TimeSeparators Separators() const { return separators_; }

 private:
  void AddError(ProbeFailure kind, const std::string& message);
  // Save a list when its file is set; answers the file system's message, or nothing.
  std::optional<std::string> Save(const std::string& path, const std::vector<std::string>& lines);

  MonitorSettings settings_;
  MonitorView& view_;
  ProbeClock& clock_;
  TimeSeparators separators_;
  ProbeGrid grid_;
  int lineIndex_ = 2;
  std::vector<std::string> log_;
  std::vector<std::string> errors_;
  std::shared_ptr<ProbeSessionSlot> slot_ = std::make_shared<ProbeSessionSlot>();
};

}  // namespace ovnet
