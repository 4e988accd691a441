#pragma once
// ovnetload's command line: durations, the options of a run and of merge, their checks,
// and the connection string a run opens its sessions with.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovnet {

using LoadDuration = std::chrono::nanoseconds;

// "500ms", "30s", "2m", "1h", also with decimals ("1.5s"); nullopt for anything else
// (no unit, an unknown unit, a negative or overflowing number).
std::optional<LoadDuration> ParseLoadDuration(std::string_view text);
// The shortest text ParseLoadDuration reads back to the same value ("500ms", "30s").
std::string FormatLoadDuration(LoadDuration duration);

enum class LoadFormat { Text, Json, Csv };
// "text", "json", "csv".
std::string_view LoadFormatName(LoadFormat format);

// What one run is asked to do. Passwords are never options: they come from the
// environment or the module.
struct LoadOptions {
  std::string Host;
  std::string Port;
  std::string SystemCode = "48";
  // Tunnel, as ovnetprobe takes it.
  std::string TunnelUrl;
  std::string TunnelUser;
  std::string Proxy;  // HOST:PORT
  std::string ProxyUser;
  std::string HttpVersion;
  std::string ConfigFile;
  std::string Module;
  // Use-case mode when UseCase is set.
  std::optional<int32_t> UseCase;
  std::string Service;
  std::string RequestFile;
  std::string User;
  int64_t Users = 10;
  std::optional<int64_t> Calls;          // -n; 200 when neither -n nor -z is given
  std::optional<LoadDuration> Duration;  // -z
  std::optional<double> Rate;            // calls per second over all users
  LoadDuration Warmup{0};
  LoadDuration Timeout = std::chrono::seconds(10);
  LoadFormat Format = LoadFormat::Text;
  std::string Output;
  bool NoProgress = false;
};

struct LoadMergeOptions {
  std::vector<std::string> Files;
  LoadFormat Format = LoadFormat::Text;
  std::string Output;
};

struct LoadHelp {};
struct LoadVersion {};
// A bad command line: the reason, one line.
struct LoadUsageError {
  std::string Message;
};

using LoadCommand =
    std::variant<LoadOptions, LoadMergeOptions, LoadHelp, LoadVersion, LoadUsageError>;

// Read argv[1..]. Checks each value and the combinations; never raises.
LoadCommand ParseLoadCommand(const std::vector<std::string>& args);

// The text of ovnetload --help.
std::string LoadHelpText();

// A module of a --config file: its connection-string keys in file order.
using LoadModule = std::vector<std::pair<std::string, std::string>>;

// Read the module from an ovnetprobe configuration file. Raises std::runtime_error naming
// the file when it cannot be read, when others may access it (it holds passwords), when it
// does not parse (an unknown key, a value holding ";"), or when the module is missing.
LoadModule ReadLoadModule(const std::string& path, std::string_view module);

// The connection string every session of the run opens with: the module's keys, overridden
// by the options, the passwords from the environment (OVNET_TUNNEL_PASSWORD,
// OVNET_PROXY_PASSWORD, OVNET_PASSWORD) when set, TimeOut from -t. Raises
// std::runtime_error for a value that cannot be carried.
std::string LoadConnectionString(const LoadOptions& options, const LoadModule& module);

}  // namespace ovnet
