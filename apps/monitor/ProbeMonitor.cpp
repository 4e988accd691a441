/*
 * Carries out probes against the server and keeps the log and error lists, in memory and in files.
 * BeginProbe picks the column and hands out a job, RunProbeJob opens or reuses the session and
 * measures the exchange, and FinishProbe turns the outcome into a grid mark or error lines. Both
 * threads share the session slot: its lock covers handing the session over, not the exchange
 * itself, so Close can interrupt a wait. A failed exchange empties the slot, which makes the next
 * BeginProbe ask for a new session.
 */
#include "ProbeMonitor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Probe.h"
#include "acuText.h"
#include "ovuSession.h"
#include "utuLinkHTTP.h"
#include "utuLinkSock.h"
#include "utuMessages.h"
#include "utuStartup.h"

namespace ovnet {

ProbeSessionSlot::~ProbeSessionSlot() = default;

void MonitorStartUp() {
  StartUp({
      {"http", &utLinkHTTP::Create},
      {"tcp/ip", &utLinkSock::Create},
  });
}

ProbeOutcome RunProbeJob(const ProbeJob& job) {
  ProbeOutcome outcome;
  ProbeSessionSlot& slot = *job.Slot;
  ovSession* session = nullptr;
  // Freed last, outside the lock: a link's destructor may wait.
  std::unique_ptr<ovSession> dropped;
  try {
    if (job.Open) {
      // Opened before the lock is taken, so that a slow connection does not hold up Close.
      std::unique_ptr<ovSession> opened = ovSession::Create(job.ConnectionString, false);
      std::lock_guard lock(slot.Lock);
      slot.Session = std::move(opened);
    }
    std::lock_guard lock(slot.Lock);
    // Closed meanwhile: a session opened too late to be interrupted is not used.
    if (slot.Closed) dropped = std::move(slot.Session);
    // The bare pointer stays valid without the lock, provided Close is told that a probe is
    // running: it then leaves the session in the slot.
    session = slot.Session.get();
    if (session == nullptr) throw std::runtime_error("closed");
  } catch (const std::exception& e) {
    outcome.Failure = ProbeFailure::Check;
    outcome.Message = e.what();
    return outcome;
  }
  // The probe and its definition of success are ovnetprobe's; the time is the monitor's clock.
  ProbeResult probe;
  ProbeExchange(*session, probe);
  if (probe.Success()) {
    const int64_t end = job.Clock->Now().Milliseconds;
    // The system clock may be set back during the exchange; the absolute difference keeps the
    // result from going negative. With job.Open the time includes opening the session.
    outcome.Elapsed = end >= job.Start ? end - job.Start : job.Start - end;
  } else {
    outcome.Failure = ProbeFailure::Exchange;
    outcome.Message =
        probe.Failure == ProbeFailureKind::ServerError ? probe.ServerErrorText : probe.Message;
  }
  std::lock_guard lock(slot.Lock);
  // A failed session is never used again; a closed monitor keeps none.
  if (outcome.Failure || slot.Closed) dropped = std::move(slot.Session);
  return outcome;
}

void SaveLines(const std::string& path, const std::vector<std::string>& lines) {
  auto fail = [&path](int error) {
    return std::runtime_error("Cannot create file \"" + ArgumentToInternal(path) + "\". " +
                              ArgumentToInternal(std::strerror(error)));
  };
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw fail(errno);
  std::string content;
  for (const std::string& line : lines) content += InternalToConsole(line) + "\n";
  // An empty list gives 0 == 0, which counts as written and leaves an empty file.
  const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  // Kept now, because fclose may change errno. Buffered data may also fail only at fclose, and
  // then its own errno is reported.
  const int error = errno;
  if (std::fclose(file) != 0 || !written) throw fail(written ? errno : error);
}

ProbeMonitor::ProbeMonitor(MonitorSettings settings, MonitorView& view, ProbeClock& clock,
                           TimeSeparators separators)
    : settings_(std::move(settings)), view_(view), clock_(clock), separators_(separators) {}

ProbeMonitor::~ProbeMonitor() = default;

void ProbeMonitor::Start() {
  const std::string shown = BuildConnectionString(settings_, settings_.Server, settings_.Port,
                                                  settings_.SystemCode, true);
  for (std::string line : {"Connection String: " + shown,
                           std::string("Legenda: (.) 100ms, (-) 200ms, (<) 500ms, (=) 1s, (>) "
                                       "2s, (+) 4s, (*) acima 4s, (#) Falha"),
                           std::string("Monitorando a cada 10 segundos:")}) {
    log_.push_back(line);
    view_.AppendLog(line);
  }
  // Index of the last start-up line; the first grid line becomes index 3.
  lineIndex_ = 2;
}

std::optional<std::string> ProbeMonitor::Save(const std::string& path,
                                              const std::vector<std::string>& lines) {
  if (path.empty()) return std::nullopt;
  try {
    SaveLines(path, lines);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  view_.FileSaved();
  return std::nullopt;
}

std::optional<ProbeJob> ProbeMonitor::BeginProbe() {
  const ClockReading now = clock_.Now();
  ProbeJob job;
  job.Start = now.Milliseconds;
  const int slot = SlotOf(now.Local);
  if (grid_.NeedsNewLine(slot)) {
    // Without the file written, the line is not begun and the column not kept: the next
    // probe tries again.
    if (std::optional<std::string> error = Save(settings_.LogFile, log_)) {
      view_.ReportFileError(*error);
      return std::nullopt;
    }
    // Added only after the save, so the file holds finished lines; this one reaches it at the next
    // line start or at Close.
    log_.push_back(grid_.BeginLine(now.Local, separators_));
    view_.AppendLog(log_.back());
    lineIndex_ = static_cast<int>(log_.size()) - 1;
  }
  grid_.SetSlot(slot);
  {
    std::lock_guard lock(slot_->Lock);
    job.Open = slot_->Session == nullptr;
  }
  if (job.Open) {
    view_.SetTimerPeriod(10000);
    // Start is read again so that writing the log file above does not count as response time.
    job.Start = clock_.Now().Milliseconds;
  }
  // The job shares ownership of the slot, which may so outlive the monitor; the clock is a bare
  // pointer and must outlive the job.
  job.Slot = slot_;
  job.ConnectionString = settings_.ConnectionString;
  job.Clock = &clock_;
  return job;
}

void ProbeMonitor::AddError(ProbeFailure kind, const std::string& message) {
  errors_.push_back(FailureLineOf(kind, clock_.Now().Local, separators_, message));
  view_.AppendError(errors_.back());
}

void ProbeMonitor::FinishProbe(const ProbeOutcome& outcome) {
  if (!outcome.Failure) {
    const char grade = GradeOf(outcome.Elapsed);
    grid_.Mark(grade);
    view_.SetCaption(CaptionOf(outcome.Elapsed));
    view_.ProbeAnswered(clock_.Now().Local, grade, outcome.Elapsed);
  } else {
    if (*outcome.Failure == ProbeFailure::Exchange) grid_.Mark('#');
    AddError(*outcome.Failure, outcome.Message);
    std::optional<std::string> error = Save(settings_.ErrorsFile, errors_);
    // After a failed exchange the save error itself joins the list and one more save is tried; if
    // that works, the view gets no file error. After a Check failure there is no second try.
    if (error && *outcome.Failure == ProbeFailure::Exchange) {
      AddError(ProbeFailure::Check, *error);
      error = Save(settings_.ErrorsFile, errors_);
    }
    if (error) view_.ReportFileError(*error);
  }
  log_[static_cast<size_t>(lineIndex_)] = grid_.LineText();
  view_.ReplaceLogLine(lineIndex_, grid_.LineText());
}

void ProbeMonitor::Close(bool probeRunning) {
  if (std::optional<std::string> error = Save(settings_.LogFile, log_))
    view_.ReportFileError(*error);
  // Declared before the lock, so the session is freed after the lock is released.
  std::unique_ptr<ovSession> idle;
  {
    std::lock_guard lock(slot_->Lock);
    slot_->Closed = true;
    if (!probeRunning) {
      idle = std::move(slot_->Session);
    } else if (slot_->Session != nullptr) {
      // The running probe still uses the session; only make its wait end.
      if (auto* tcp = dynamic_cast<utLinkSock*>(slot_->Session->Link())) tcp->Interrupt();
    }
  }
}

}  // namespace ovnet
