#include "Probe.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ovuSession.h"
#include "utuLink.h"
#include "utuLinkHTTP.h"
#include "utuLinkSock.h"
#include "utuMessages.h"
#include "utuStartup.h"

namespace ovnet {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kProbeCode = 14;
constexpr const char* kDeadlineText = "no answer within the deadline";
// The CODE of the error answers the tunnel link makes itself for a failed exchange.
constexpr int32_t kTunnelErrorCode = 18;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Both links' texts (the TCP link's after its error number) for a failed name lookup and
// for a time limit run out: the kinds are named for what happened, not for the step.
constexpr std::string_view kHostNotFound = "Host not found";
constexpr std::string_view kTimedOut = "Connection timed out";

// A link's time limit is the probe's deadline, counted from a moment of its own: a link
// time-out this close to the deadline is the deadline's.
constexpr Clock::duration kLinkClockSlack = std::chrono::milliseconds(10);

bool IsLinkFailure(const ProbeResult& result) {
  return result.Failure == ProbeFailureKind::Open || result.Failure == ProbeFailureKind::Exchange;
}

void SortFailedLookup(ProbeResult& result) {
  if (IsLinkFailure(result) && EndsWith(result.Message, kHostNotFound)) {
    result.Failure = ProbeFailureKind::Resolve;
    // The lookup was all of the step that failed.
    result.Phases.Resolve += result.Phases.Open + result.Phases.Exchange;
    result.Phases.Open = result.Phases.Exchange = 0;
  }
}

// Sort an answer: nothing for a success, else the failure it reports.
void ClassifyAnswer(const mxMessage& answer, bool tunnel, ProbeResult& result) {
  if (answer.Code != 1 && answer.Code != 2) return;
  const utField& root = answer.Root();
  result.Message = root.HasField("MESSAGE") ? root.Field("MESSAGE").AsText() : std::string();
  const bool hasCode = root.HasField("CODE");
  const int32_t code = hasCode ? root.Field("CODE").AsInteger() : answer.Code;
  // The tunnel link turns its own failures into Code 1 answers with CODE 18 and nothing else.
  if (tunnel && answer.Code == 1 && hasCode && code == kTunnelErrorCode &&
      std::distance(root.Children().begin(), root.Children().end()) == 2) {
    result.Failure = ProbeFailureKind::Exchange;
    return;
  }
  result.Failure = ProbeFailureKind::ServerError;
  result.ServerErrorCode = code;
  try {
    ovSession::CheckAnswer(answer);
  } catch (const std::exception& e) {
    result.ServerErrorText = e.what();
  }
}

// The probe's steps. onOpened runs once the session is open (also when it was open before);
// when it answers false the probe stops there. The session is left as it is.
ProbeResult ProbeSteps(std::unique_ptr<ovSession>& session, std::string_view connectionString,
                       const std::function<bool(ovSession&)>& onOpened) {
  ProbeResult result;
  const Clock::time_point start = Clock::now();
  try {
    if (!session) session = ovSession::Create(connectionString, false);
  } catch (const std::exception& e) {
    result.Failure = ProbeFailureKind::Open;
    result.Message = e.what();
  }
  const Clock::time_point opened = Clock::now();
  result.Phases.Open = Seconds(opened - start);
  // A connection made by Open (TCP) or by the exchange (the tunnel) is split into its phases.
  auto takeConnection = [&result](const utLinkTiming& t, double& phase) {
    const double made = std::min(phase, t.Resolve + t.Connect + t.Tls);
    if (made <= 0) return;
    const double scale = made / (t.Resolve + t.Connect + t.Tls);
    result.Phases.Resolve += t.Resolve * scale;
    result.Phases.Connect += t.Connect * scale;
    result.Phases.Tls += t.Tls * scale;
    phase -= made;
    if (t.CertNotAfter != 0) result.CertNotAfter = t.CertNotAfter;
  };
  if (result.Failure == ProbeFailureKind::None && session->Link() != nullptr)
    takeConnection(session->Link()->LastTiming(), result.Phases.Open);
  if (result.Failure == ProbeFailureKind::None && onOpened && !onOpened(*session)) {
    result.Failure = ProbeFailureKind::Timeout;
  }
  const bool exchanged = result.Failure == ProbeFailureKind::None;
  if (exchanged) ProbeExchange(*session, result);
  const Clock::time_point end = Clock::now();
  result.Phases.Exchange = Seconds(end - opened);
  if (exchanged && session && session->Link() != nullptr)
    takeConnection(session->Link()->LastTiming(), result.Phases.Exchange);
  result.Duration = Seconds(end - start);
  SortFailedLookup(result);
  return result;
}

// What the caller and the probe's thread share.
struct ProbeState {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  bool GivenUp = false;
  ovSession* Session = nullptr;  // open and in use by the thread; guarded by Lock
  std::optional<Clock::time_point> OpenedAt;
  ProbeResult Result;
};

}  // namespace

std::string_view ProbeFailureKindName(ProbeFailureKind failure) {
  switch (failure) {
    case ProbeFailureKind::Timeout:
      return "timeout";
    case ProbeFailureKind::Resolve:
      return "resolve";
    case ProbeFailureKind::Open:
      return "open";
    case ProbeFailureKind::Exchange:
      return "exchange";
    case ProbeFailureKind::ServerError:
      return "server_error";
    case ProbeFailureKind::None:
      break;
  }
  return "";
}

void ProbeStartUp() {
  StartUp({
      {"http", &utLinkHTTP::Create},
      {"tcp/ip", &utLinkSock::Create},
  });
}

void ProbeExchange(ovSession& session, ProbeResult& result) {
  try {
    const bool tunnel = dynamic_cast<utLinkHTTP*>(session.Link()) != nullptr;
    std::unique_ptr<mxRequestMessage> request = mxRequestMessage::Create(kProbeCode, 0, 0);
    std::unique_ptr<mxMessage> answer = session.Execute(*request, false);
    ClassifyAnswer(*answer, tunnel, result);
  } catch (const std::exception& e) {
    result.Failure = ProbeFailureKind::Exchange;
    result.Message = e.what();
  }
}

ProbeResult ProbeThrough(std::unique_ptr<ovSession>& session, std::string_view connectionString) {
  ProbeResult result = ProbeSteps(session, connectionString, {});
  if (!result.Success()) session.reset();
  return result;
}

ProbeResult RunProbe(const ProbeRequest& request) {
  auto state = std::make_shared<ProbeState>();
  const Clock::time_point start = Clock::now();
  try {
    std::thread([state, connectionString = request.ConnectionString, hold = request.Hold] {
      std::unique_ptr<ovSession> session;
      ProbeResult result = ProbeSteps(session, connectionString, [&state](ovSession& opened) {
        std::lock_guard lock(state->Lock);
        if (state->GivenUp) return false;
        state->Session = &opened;
        state->OpenedAt = Clock::now();
        return true;
      });
      {
        std::lock_guard lock(state->Lock);
        state->Session = nullptr;
        state->Result = std::move(result);
        state->Finished = true;
      }
      state->Done.notify_all();
      // Closing the link may wait too: still in flight until it has.
      session.reset();
    }).detach();
  } catch (const std::system_error& e) {
    ProbeResult failed;
    failed.Failure = ProbeFailureKind::Open;
    failed.Message = std::string("cannot start the probe: ") + e.what();
    return failed;
  }

  std::unique_lock lock(state->Lock);
  if (state->Done.wait_until(lock, start + request.Deadline, [&] { return state->Finished; })) {
    ProbeResult result = state->Result;
    // The link's own time limit (the same as the deadline) may end it a moment first: the
    // deadline has passed all the same, and that takes precedence.
    const Clock::duration elapsed = Clock::now() - start;
    const bool linkTimedOut = IsLinkFailure(result) && EndsWith(result.Message, kTimedOut) &&
                              elapsed + kLinkClockSlack >= request.Deadline;
    if (!result.Success() && (elapsed >= request.Deadline || linkTimedOut)) {
      result.Failure = ProbeFailureKind::Timeout;
    }
    if (result.Failure == ProbeFailureKind::Timeout) result.Message = kDeadlineText;
    return result;
  }
  state->GivenUp = true;
  if (state->Session != nullptr) {
    if (auto* tcp = dynamic_cast<utLinkSock*>(state->Session->Link())) tcp->Interrupt();
    if (auto* tunnel = dynamic_cast<utLinkHTTP*>(state->Session->Link())) tunnel->Interrupt();
  }
  const double elapsed = Seconds(Clock::now() - start);
  ProbeResult result;
  result.Failure = ProbeFailureKind::Timeout;
  result.Message = kDeadlineText;
  result.Duration = elapsed;
  // The phase under way when the deadline passed takes the rest of the time.
  result.Phases.Open =
      state->OpenedAt ? std::min(elapsed, Seconds(*state->OpenedAt - start)) : elapsed;
  result.Phases.Exchange = elapsed - result.Phases.Open;
  return result;
}

}  // namespace ovnet
