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

// One stage of --stages: ramp linearly to Target (calls per second, or users) over Duration.
struct LoadStage {
  LoadDuration Duration;
  double Target;
  bool operator==(const LoadStage&) const = default;
};
// "30s:100,2m:100,30s:0"; nullopt for an empty list, a stage without a duration above 0 or
// a target below 0.
std::optional<std::vector<LoadStage>> ParseLoadStages(std::string_view text);
// The text ParseLoadStages reads back to the same stages.
std::string FormatLoadStages(const std::vector<LoadStage>& stages);

// A pass condition of a run: METRIC OP VALUE, as "p99<250ms", "errors<1%", "rate>900",
// "dropped<1". Latency metrics (pN, avg, min, max) take a duration; errors and dropped a
// count or a share with "%"; rate calls per second.
struct LoadThreshold {
  enum class Metric { Percentile, Mean, Min, Max, Errors, Dropped, Rate };
  enum class Compare { Less, LessEqual, Greater, GreaterEqual };
  std::string Text;
  Metric Kind = Metric::Percentile;
  double Percent = 0;  // of Percentile
  Compare Op = Compare::Less;
  double Value = 0;    // seconds for latencies
  bool Share = false;  // a percentage of the calls (errors) or of the scheduled calls (dropped)
};
std::optional<LoadThreshold> ParseLoadThreshold(std::string_view text);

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
  bool UsersGiven = false;
  int64_t StartUsers = 1;                // where a ramp of users (--stages without --rate) starts
  std::optional<int64_t> Calls;          // -n; 200 when neither -n nor -z is given
  std::optional<LoadDuration> Duration;  // -z
  std::optional<double> Rate;            // calls per second over all users
  std::vector<LoadStage> Stages;         // their sum is the duration
  std::vector<LoadThreshold> Thresholds;
  LoadDuration Warmup{0};
  LoadDuration Timeout = std::chrono::seconds(10);
  LoadFormat Format = LoadFormat::Text;
  std::string Output;
  std::string CsvFile;  // the per-call CSV beside the report
  bool NoProgress = false;
};

struct LoadMergeOptions {
  std::vector<std::string> Files;
  std::vector<LoadThreshold> Thresholds;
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
