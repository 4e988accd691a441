#pragma once
// The monitor's settings: built-in defaults, then the shared login key of the settings store
// (per-user, then machine-wide), then the command-line switches; and the connection string
// made from them. Every text is held as Windows-1252, like every other internal text.

#include <string>
#include <vector>

namespace ovnet {

struct MonitorSettings {
  std::string Server, Port, Login, Channel, Timeout, Provider, ConfigEnabled, LocalNetworkEnabled,
      HTTPTunnelProxyEnabled, HTTPTunnelURL, HTTPTunnelProxyHost, HTTPTunnelProxyPort,
      HTTPTunnelProxyUser, HTTPTunnelProxyPass, HTTPTunnelUserName, HTTPTunnelPassword,
      HTTPTunnelProtocolVersion, SystemCode, ServiceName;
  // The files of the two lists, as the platform names them: the bytes given on the command
  // line, not converted (see ReadFileNames).
  std::string LogFile, ErrorsFile;
  // "/console:" value; "1" runs the monitor in the terminal.
  std::string Console;
  // The string the probes open their session with.
  std::string ConnectionString;
};

// The two files that stand for the shared login key.
struct RegistryFiles {
  std::string PerUser;  // $XDG_CONFIG_HOME/Orvane/Zuzozidi.conf, else ~/.config/...
  std::string
      MachineWide;  // <first folder of $XDG_CONFIG_DIRS>/Orvane/Zuzozidi.conf, else /etc/xdg/...
};

// The files from the environment.
RegistryFiles RegistryFilesFromEnvironment();

// Defaults, then the group "48/Login" of the per-user file (every value present replaces the
// setting, also when empty), then the machine-wide file (only settings still empty and not
// set empty by the per-user file, except Timeout and HTTPTunnelProtocolVersion; never Login).
// Both files are read with the settings-file reader of the console programs: values are
// literal text. A file that is absent or cannot be read gives nothing. Never writes.
void ReadRegistrySettings(MonitorSettings& settings, const RegistryFiles& files);
void ReadRegistrySettings(MonitorSettings& settings);

// Apply the switches among the arguments (internal texts): a switch counts only at the start
// of its argument, ignoring case; the value keeps its case; later arguments win.
void ReadCommandLine(MonitorSettings& settings, const std::vector<std::string>& args);

// Take "/file:" and "/errorsfile:" from the arguments as the program got them, so that a
// name the internal character set cannot hold still opens the file it names.
void ReadFileNames(MonitorSettings& settings, const std::vector<std::string>& platformArgs);

// The connection string: provider, server, port, system code and time-out; the tunnel keys
// for provider "http" (any case); the proxy keys when also HTTPTunnelProxyEnabled is exactly
// "1". Values that need it are quoted. With maskPasswords, a non-empty tunnel or proxy
// password is written as eight asterisks (for display only).
std::string BuildConnectionString(const MonitorSettings& settings, const std::string& server,
                                  const std::string& port, const std::string& systemCode,
                                  bool maskPasswords = false);

}  // namespace ovnet
