#pragma once
// ovnetprobe's command line: check mode (one probe, one line, the Monitoring Plugins' exit
// codes) and the start of exporter mode.

#include <optional>
#include <string>
#include <vector>

namespace ovnet {

// Exit codes of check mode.
enum CheckStatus { kCheckOk = 0, kCheckWarning = 1, kCheckCritical = 2, kCheckUnknown = 3 };

struct ProbeOptions {
  std::optional<std::string> Host, Port, SystemCode, Url, TunnelUser, Proxy, ProxyUser, HttpVersion,
      Config, Module, Listen;
  std::optional<double> Timeout, Warning, Critical;  // seconds
  bool Verbose = false;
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
