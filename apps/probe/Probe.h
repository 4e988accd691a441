#pragma once
// The probe of the application server: open a session without login, send the probe request
// (Code 14, no fields), time each phase and sort the outcome. One definition of success for
// every program that probes (the check plugin, the exporter, the monitor).
//
// RunProbe runs the probe on a thread of its own and stops waiting for it at the deadline: a
// TCP link is then interrupted, any other wait is left to end by the link's own time limits.
// Such a thread keeps the request's Hold until it ends, so callers can count it as in flight.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovnet {

class ovSession;

// What went wrong, in order of precedence (the first that applies is reported).
enum class ProbeFailureKind {
  None,
  Timeout,      // the whole-probe deadline passed (whichever layer noticed it)
  Resolve,      // the name of the server, tunnel or proxy could not be resolved
  Open,         // the session could not be opened
  Exchange,     // the link failed, including the tunnel link's own error answers
  ServerError,  // the server answered with an error
};

// The kind's name in metrics and logs: "timeout", "resolve", "open", "exchange",
// "server_error"; "" for None.
std::string_view ProbeFailureKindName(ProbeFailureKind failure);

// Seconds spent in each phase; disjoint, they add up to the whole probe. Resolve, Connect and
// Tls are those of a new connection (0 where none was made); Open is the rest of opening the
// session, Exchange the rest of the probe exchange.
struct ProbePhases {
  double Resolve = 0;
  double Connect = 0;
  double Tls = 0;
  double Open = 0;
  double Exchange = 0;
  double Total() const { return Resolve + Connect + Tls + Open + Exchange; }
};

struct ProbeResult {
  ProbeFailureKind Failure = ProbeFailureKind::None;
  // The failure's message (for a server error the answer's MESSAGE); empty on success.
  std::string Message;
  // A server error's number: the answer's CODE field, else its Code (1 or 2).
  int32_t ServerErrorCode = 0;
  // A server error as the session reports it: MESSAGE, and DETAIL's lines for Code 2.
  std::string ServerErrorText;
  // Seconds from the start of the probe to its end (to the deadline on a time-out).
  double Duration = 0;
  ProbePhases Phases;
  // The earliest notAfter (seconds since 1970) of the verified chain of an https tunnel.
  std::optional<int64_t> CertNotAfter;

  bool Success() const { return Failure == ProbeFailureKind::None; }
};

struct ProbeRequest {
  std::string ConnectionString;
  // The whole-probe deadline.
  std::chrono::milliseconds Deadline{10000};
  // Kept by the probe's thread until that thread ends (also after the caller gave up).
  std::shared_ptr<void> Hold;
};

// Register the probe's link classes ("http", then "tcp/ip"); once, at the top of main.
void ProbeStartUp();

// The probe exchange on an open session: send the probe request and sort what comes back
// into result's Failure (None, Exchange or ServerError) and texts. Never raises.
void ProbeExchange(ovSession& session, ProbeResult& result);

// One probe through session, opened from connectionString first when it is empty. A failed
// probe frees the session (it is never used again). Never raises. On return the caller may
// reuse session for the next probe.
ProbeResult ProbeThrough(std::unique_ptr<ovSession>& session, std::string_view connectionString);

// One probe on a new session, given up at the deadline. Never raises.
ProbeResult RunProbe(const ProbeRequest& request);

}  // namespace ovnet
