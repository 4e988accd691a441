#pragma once
// ovnetprobe's command line: check mode (one probe, one line, the Monitoring Plugins' exit
// codes) and the start of exporter mode.

#include <optional>
#include <string>
#include <vector>

#include "ProbeText.h"

namespace ovnet {

// Exit codes of check mode.
enum CheckStatus { kCheckOk = 0, kCheckWarning = 1, kCheckCritical = 2, kCheckUnknown = 3 };

// Days before a certificate's expiry that give WARNING and CRITICAL.
struct CertificateDays {
  int Warning = 0;
  int Critical = 0;
};

struct ProbeOptions {
  std::optional<std::string> Host, Port, SystemCode, Url, TunnelUser, Proxy, ProxyUser, HttpVersion,
      CaFile, CertFile, KeyFile, Config, Module, Listen, WebConfig;
  std::optional<double> Timeout;                    // seconds
  CheckStatus TimeoutState = kCheckCritical;        // the status of a probe that times out
  std::optional<ThresholdRange> Warning, Critical;  // of the answer's time in seconds
  std::optional<CertificateDays> Certificate;
  bool ContinueAfterCertificate = false;
  int Verbosity = 0;  // -v, -vv, -vvv
  bool Help = false;
  bool Version = false;
};

// Parse the arguments (without the program name). Raises std::invalid_argument with the
// reason for an unknown option, a missing or malformed value, or options that do not go
// together.
ProbeOptions ParseProbeOptions(const std::vector<std::string>& args);

// The --help text.
std::string ProbeHelp();

// Run ovnetprobe with these arguments; answers the exit code.
int ProbeMain(const std::vector<std::string>& args);

}  // namespace ovnet
