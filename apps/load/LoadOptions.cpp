#include "LoadOptions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "ProbeConfig.h"
#include "ProbeText.h"
#include "ProgramInfo.h"
#include "acuStrings.h"
#include "acuText.h"
#include "utuSysUtils.h"

namespace ovnet {

namespace {

struct Unit {
  std::string_view Suffix;
  int64_t Nanoseconds;
};
// Longest suffix first, so "ms" is not read as "m".
constexpr Unit kUnits[] = {
    {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};

std::optional<int64_t> ParseCount(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A URL's user part ("scheme://user:password@host") holding a password.
bool UrlHoldsPassword(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  return at != std::string_view::npos &&
         authority.substr(0, at).find(':') != std::string_view::npos;
}

std::optional<LoadFormat> ParseFormat(std::string_view text) {
  if (text == "text") return LoadFormat::Text;
  if (text == "json") return LoadFormat::Json;
  if (text == "csv") return LoadFormat::Csv;
  return std::nullopt;
}

// The options that take a value, in both spellings where there are two.
bool TakesValue(std::string_view name) {
  static constexpr std::string_view kNames[] = {"-H",
                                                "-p",
                                                "-s",
                                                "-u",
                                                "--tunnel-user",
                                                "--proxy",
                                                "--proxy-user",
                                                "--http-version",
                                                "--config",
                                                "--module",
                                                "--use-case",
                                                "--service",
                                                "--request",
                                                "--user",
                                                "-c",
                                                "-n",
                                                "-z",
                                                "--rate",
                                                "--warmup",
                                                "-t",
                                                "--format",
                                                "-o",
                                                "--stages",
                                                "--threshold",
                                                "--csv"};
  for (std::string_view known : kNames)
    if (known == name) return true;
  return false;
}

std::string BadThreshold(std::string_view value) {
  return "option --threshold needs METRIC<VALUE such as p99<250ms, errors<1%, rate>900 or "
         "dropped<1, not '" +
         std::string(value) + "'";
}

// A number without sign or exponent, as durations and rates are written.
std::optional<double> ParseNumber(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos)
    return std::nullopt;
  return ParseSeconds(text);
}

LoadCommand ParseMerge(const std::vector<std::string>& args) {
  LoadMergeOptions merge;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--format" || arg == "-o" || arg == "--threshold") {
      if (i + 1 >= args.size()) return LoadUsageError{"option " + arg + " needs a value"};
      const std::string& value = args[++i];
      if (arg == "-o") {
        merge.Output = value;
        continue;
      }
      if (arg == "--threshold") {
        std::optional<LoadThreshold> threshold = ParseLoadThreshold(value);
        if (!threshold) return LoadUsageError{BadThreshold(value)};
        merge.Thresholds.push_back(*threshold);
        continue;
      }
      std::optional<LoadFormat> format = ParseFormat(value);
      if (!format) return LoadUsageError{"--format must be text or json, not '" + value + "'"};
      if (*format == LoadFormat::Csv)
        return LoadUsageError{"merge cannot write csv: a run's JSON report holds no calls"};
      merge.Format = *format;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return LoadUsageError{"unknown option for merge '" + arg + "'"};
    } else {
      merge.Files.push_back(arg);
    }
  }
  if (merge.Files.empty()) return LoadUsageError{"merge needs at least one JSON report"};
  return merge;
}

}  // namespace

std::optional<LoadDuration> ParseLoadDuration(std::string_view text) {
  for (const Unit& unit : kUnits) {
    if (text.size() <= unit.Suffix.size() || !text.ends_with(unit.Suffix)) continue;
    std::optional<double> number = ParseSeconds(text.substr(0, text.size() - unit.Suffix.size()));
    if (!number) return std::nullopt;
    const double ns = *number * static_cast<double>(unit.Nanoseconds);
    // A year is more than any run; beyond it the clock arithmetic would overflow.
    if (ns > 365.0 * 24 * 3600 * 1e9) return std::nullopt;
    return LoadDuration(static_cast<int64_t>(std::llround(ns)));
  }
  return std::nullopt;
}

std::string FormatLoadDuration(LoadDuration duration) {
  const int64_t ns = duration.count();
  for (auto unit = std::rbegin(kUnits); unit != std::rend(kUnits); ++unit)
    if (ns != 0 && ns % unit->Nanoseconds == 0)
      return std::to_string(ns / unit->Nanoseconds) + std::string(unit->Suffix);
  // Below a millisecond: a decimal number of milliseconds, exact to the nanosecond.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(ns) / 1e6);
  (void)ec;
  return std::string(buffer, end) + "ms";
}

std::optional<std::vector<LoadStage>> ParseLoadStages(std::string_view text) {
  std::vector<LoadStage> stages;
  for (std::string_view rest = text;;) {
    const size_t comma = rest.find(',');
    const std::string_view stage = rest.substr(0, comma);
    const size_t colon = stage.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::optional<LoadDuration> duration = ParseLoadDuration(stage.substr(0, colon));
    std::optional<double> target = ParseNumber(stage.substr(colon + 1));
    if (!duration || duration->count() == 0 || !target) return std::nullopt;
    stages.push_back({*duration, *target});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return stages;
}

std::string FormatLoadStages(const std::vector<LoadStage>& stages) {
  std::string text;
  for (const LoadStage& stage : stages) {
    if (!text.empty()) text += ',';
    char target[32];
    auto [end, ec] = std::to_chars(target, target + sizeof target, stage.Target);
    (void)ec;
    text += FormatLoadDuration(stage.Duration) + ":" + std::string(target, end);
  }
  return text;
}

std::optional<LoadThreshold> ParseLoadThreshold(std::string_view text) {
  LoadThreshold t;
  t.Text = std::string(text);
  const size_t op = text.find_first_of("<>");
  if (op == std::string_view::npos || op == 0) return std::nullopt;
  const std::string_view metric = text.substr(0, op);
  const bool orEqual = op + 1 < text.size() && text[op + 1] == '=';
  if (text[op] == '<') {
    t.Op = orEqual ? LoadThreshold::Compare::LessEqual : LoadThreshold::Compare::Less;
  } else {
    t.Op = orEqual ? LoadThreshold::Compare::GreaterEqual : LoadThreshold::Compare::Greater;
  }
  std::string_view value = text.substr(op + (orEqual ? 2 : 1));
  using Metric = LoadThreshold::Metric;
  if (metric == "errors" || metric == "dropped") {
    t.Kind = metric == "errors" ? Metric::Errors : Metric::Dropped;
    t.Share = value.ends_with('%');
    if (t.Share) value.remove_suffix(1);
    std::optional<double> number = ParseNumber(value);
    if (!number || (t.Share && *number > 100)) return std::nullopt;
    t.Value = *number;
    return t;
  }
  if (metric == "rate") {
    std::optional<double> number = ParseNumber(value);
    if (!number) return std::nullopt;
    t.Kind = Metric::Rate;
    t.Value = *number;
    return t;
  }
  if (metric == "avg" || metric == "mean") {
    t.Kind = Metric::Mean;
  } else if (metric == "min") {
    t.Kind = Metric::Min;
  } else if (metric == "max") {
    t.Kind = Metric::Max;
  } else if (metric.size() > 1 && metric[0] == 'p') {
    std::optional<double> percent = ParseNumber(metric.substr(1));
    if (!percent || *percent <= 0 || *percent > 100) return std::nullopt;
    t.Kind = Metric::Percentile;
    t.Percent = *percent;
  } else {
    return std::nullopt;
  }
  std::optional<LoadDuration> duration = ParseLoadDuration(value);
  if (!duration) return std::nullopt;
  t.Value = std::chrono::duration<double>(*duration).count();
  return t;
}

std::string_view LoadFormatName(LoadFormat format) {
  switch (format) {
    case LoadFormat::Json:
      return "json";
    case LoadFormat::Csv:
      return "csv";
    case LoadFormat::Text:
      break;
  }
  return "text";
}

LoadCommand ParseLoadCommand(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "merge") return ParseMerge(args);
  LoadOptions o;
  std::optional<LoadUsageError> zeroRate;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    if (name == "-h" || name == "--help") return LoadHelp{};
    if (name == "-V" || name == "--version") return LoadVersion{};
    if (name == "--no-progress") {
      o.NoProgress = true;
      continue;
    }
    if (const size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      if (!TakesValue(name)) return LoadUsageError{"unknown option '" + name + "'"};
    } else if (!TakesValue(name)) {
      if (name.size() > 1 && name[0] == '-') return LoadUsageError{"unknown option '" + name + "'"};
      return LoadUsageError{"unexpected argument '" + name + "'"};
    } else if (i + 1 >= args.size()) {
      return LoadUsageError{"option " + name + " needs a value"};
    } else {
      value = args[++i];
    }
    auto bad = [&](std::string_view what) {
      return LoadUsageError{"option " + name + " needs " + std::string(what) + ", not '" + value +
                            "'"};
    };
    if (name == "-H") {
      if (value.empty()) return bad("a host name or address");
      o.Host = value;
    } else if (name == "-p") {
      std::optional<int64_t> port = ParseCount(value);
      if (!port || *port < 1 || *port > 65535) return bad("a port number from 1 to 65535");
      o.Port = value;
    } else if (name == "-s") {
      o.SystemCode = value;
    } else if (name == "-u") {
      if (UrlHoldsPassword(value))
        return LoadUsageError{
            "the tunnel URL must not hold a password: give it in OVNET_TUNNEL_PASSWORD or the "
            "module's HTTPTunnelPassword"};
      o.TunnelUrl = value;
    } else if (name == "--tunnel-user") {
      o.TunnelUser = value;
    } else if (name == "--proxy") {
      const size_t colon = value.rfind(':');
      std::optional<int64_t> port =
          colon == std::string::npos ? std::nullopt : ParseCount(value.substr(colon + 1));
      if (colon == 0 || !port || *port < 1 || *port > 65535) return bad("HOST:PORT");
      o.Proxy = value;
    } else if (name == "--proxy-user") {
      o.ProxyUser = value;
    } else if (name == "--http-version") {
      if (value != "1.0" && value != "1.1") return bad("1.0 or 1.1");
      o.HttpVersion = value;
    } else if (name == "--config") {
      o.ConfigFile = value;
    } else if (name == "--module") {
      o.Module = value;
    } else if (name == "--use-case") {
      std::optional<int32_t> code = TryStrToInt(value);
      if (!code) return bad("an integer use-case code");
      o.UseCase = code;
    } else if (name == "--service") {
      if (value.empty()) return bad("a service code or signal name");
      o.Service = value;
    } else if (name == "--request") {
      o.RequestFile = value;
    } else if (name == "--user") {
      o.User = value;
    } else if (name == "-c") {
      std::optional<int64_t> users = ParseCount(value);
      if (!users || *users < 1 || *users > 1'000'000) return bad("a number of users from 1");
      o.Users = *users;
      o.UsersGiven = true;
    } else if (name == "-n") {
      std::optional<int64_t> calls = ParseCount(value);
      if (!calls || *calls < 1) return bad("a number of calls from 1");
      o.Calls = calls;
    } else if (name == "-z" || name == "--warmup" || name == "-t") {
      std::optional<LoadDuration> duration = ParseLoadDuration(value);
      if (!duration || (duration->count() == 0 && name != "--warmup"))
        return bad("a duration with a unit, such as 500ms, 30s, 2m or 1h");
      if (name == "-z") {
        o.Duration = duration;
      } else if (name == "-t") {
        o.Timeout = *duration;
      } else {
        o.Warmup = *duration;
      }
    } else if (name == "--rate") {
      std::optional<double> rate = ParseSeconds(value);
      if (!rate || *rate < 0) return bad("calls per second above 0");
      // 0 is the start of a ramp, known once --stages is read.
      if (*rate == 0) zeroRate = bad("calls per second above 0");
      o.Rate = rate;
    } else if (name == "--stages") {
      std::optional<std::vector<LoadStage>> stages = ParseLoadStages(value);
      if (!stages) return bad("DURATION:TARGET stages separated by commas, such as 30s:100,2m:100");
      o.Stages = std::move(*stages);
    } else if (name == "--threshold") {
      std::optional<LoadThreshold> threshold = ParseLoadThreshold(value);
      if (!threshold) return LoadUsageError{BadThreshold(value)};
      o.Thresholds.push_back(std::move(*threshold));
    } else if (name == "--csv") {
      if (value.empty()) return bad("a file name");
      o.CsvFile = value;
    } else if (name == "--format") {
      std::optional<LoadFormat> format = ParseFormat(value);
      if (!format) return bad("text, json or csv");
      o.Format = *format;
    } else if (name == "-o") {
      if (value.empty()) return bad("a file name");
      o.Output = value;
    }
  }
  if (o.Host.empty()) return LoadUsageError{"no server given: -H HOST is required"};
  if (o.Port.empty()) return LoadUsageError{"no port given: -p PORT is required"};
  if (o.ConfigFile.empty() != o.Module.empty())
    return LoadUsageError{"--config FILE and --module NAME go together"};
  if (o.TunnelUrl.empty() &&
      (!o.TunnelUser.empty() || !o.Proxy.empty() || !o.ProxyUser.empty() ||
       !o.HttpVersion.empty()) &&
      o.ConfigFile.empty())
    return LoadUsageError{"the tunnel options need the tunnel URL: -u URL"};
  if (!o.ProxyUser.empty() && o.Proxy.empty() && o.ConfigFile.empty())
    return LoadUsageError{"--proxy-user needs --proxy HOST:PORT"};
  if (o.UseCase) {
    if (o.Service.empty()) return LoadUsageError{"--use-case needs --service CODE|SIGNAL"};
    if (o.User.empty()) return LoadUsageError{"--use-case needs --user USER"};
  } else if (!o.Service.empty() || !o.RequestFile.empty() || !o.User.empty()) {
    return LoadUsageError{"--service, --request and --user need --use-case CODE"};
  }
  if (!o.Stages.empty()) {
    if (o.Duration || o.Calls)
      return LoadUsageError{"--stages sets the duration: -z and -n cannot go with it"};
    if (!o.Rate) {
      for (const LoadStage& stage : o.Stages)
        if (stage.Target != std::floor(stage.Target) || stage.Target > 1'000'000)
          return LoadUsageError{
              "without --rate, --stages ramps users: each target must be a whole number"};
      // The closed model starts from -c users, else from one, and needs the most any
      // stage asks for.
      o.StartUsers = o.UsersGiven ? o.Users : 1;
      o.Users = o.StartUsers;
      for (const LoadStage& stage : o.Stages)
        o.Users = std::max(o.Users, static_cast<int64_t>(stage.Target));
    }
  } else if (zeroRate) {
    return *zeroRate;
  }
  if (o.CsvFile.size() > 0 && o.Format == LoadFormat::Csv)
    return LoadUsageError{"--csv FILE goes beside --format text or json"};
  if (!o.Calls && !o.Duration && o.Stages.empty()) o.Calls = 200;
  if (o.Calls && o.Users > *o.Calls) o.Users = *o.Calls;
  return o;
}

std::string LoadHelpText() {
  return R"(Usage: ovnetload -H HOST -p PORT [options]
       ovnetload merge REPORT.json... [--format text|json] [-o FILE] [--threshold EXPR]...
Drives many concurrent sessions against the application server and reports throughput,
latency percentiles and errors. Without --use-case each call is the server's probe.
  -H HOST                 the application server (behind the tunnel with -u)
  -p PORT                 its port
  -s SYSTEMCODE           system code (default 48)
  -u URL                  HTTP tunnel URL (no password in it)
  --tunnel-user USER      tunnel user; password from OVNET_TUNNEL_PASSWORD
  --proxy HOST:PORT       HTTP proxy for the tunnel
  --proxy-user USER       proxy user; password from OVNET_PROXY_PASSWORD
  --http-version 1.0|1.1  tunnel HTTP version
  --config FILE --module NAME
                          connection settings from a module of an ovnetprobe file
                          (options given as well override it)
  --use-case CODE         log each user in and open this use case; calls are then
  --service CODE|SIGNAL   this service's requests
  --request FILE.xml      request fields from an XML file, as ovnetcmd's /XMLFile
  --user USER             login user; password from OVNET_PASSWORD or the module
  -c USERS                concurrent virtual users (default 10; at most -n)
  -n CALLS                counted calls in all (default 200 without -z)
  -z DURATION             run for this long (with -n, whichever comes first); no call
                          starts after it, calls under way end within -t
  --rate CALLS_PER_SECOND open model: fixed schedule, latency from the scheduled time;
                          scheduled calls not started by the end are dropped
  --stages DUR:TARGET,... ramp linearly to each target in turn: the rate with --rate
                          (from it; --rate 0 starts from nothing), else the users (from
                          -c, else 1); their sum is the duration (no -z or -n)
  --warmup DURATION       calls made first and not counted (default none)
  -t DURATION             time limit of one call (default 10s): a call not answered
                          within it is a time-out and its session is reopened
  --threshold EXPR        pass condition, repeatable: p99<250ms, avg<100ms, max<1s,
                          errors<1%, errors<5, rate>900, dropped<1, dropped<0.1%
  --format text|json|csv  report format (default text)
  -o FILE                 write the report to FILE instead of standard output
  --csv FILE              also write one CSV line per counted call, in time order
  --no-progress           no progress bar (there is none when stderr is no terminal)
  -h, --help              print this text
  -V, --version           print the name and version
Durations are a number with a unit: ms, s, m or h (500ms, 30s, 2m).
Exit status: with --threshold, 1 when any threshold fails, else 0; without, 0 when every
counted call was answered without error and none was dropped, else 1; 2 for bad
arguments or when no session could be opened at all.
)";
}

LoadModule ReadLoadModule(const std::string& path, std::string_view module) {
  // ovnetprobe's file, read by its reader: the same keys, checks and messages.
  const std::vector<ProbeModule> modules = LoadProbeConfig(path);
  const ProbeModule* found = FindModule(modules, module);
  if (found == nullptr)
    throw std::runtime_error("no module [" + std::string(module) + "] in " + path);
  return found->Settings.Values();
}

std::string LoadConnectionString(const LoadOptions& options, const LoadModule& module) {
  LoadModule keys = module;
  auto set = [&keys](std::string_view key, const std::string& value) {
    for (auto& [name, old] : keys) {
      if (SameTextAscii(name, key)) {
        old = value;
        return;
      }
    }
    keys.emplace_back(std::string(key), value);
  };
  auto setEnv = [&set](std::string_view key, const char* variable) {
    if (const char* value = std::getenv(variable); value != nullptr)
      set(key, ArgumentToInternal(value));
  };
  const bool tunnel =
      !options.TunnelUrl.empty() || std::any_of(keys.begin(), keys.end(), [](const auto& entry) {
        return SameTextAscii(entry.first, "HTTPTunnelURL");
      });
  if (!options.TunnelUrl.empty()) set("HTTPTunnelURL", options.TunnelUrl);
  set("Provider", tunnel ? "http" : "tcp/ip");
  set("ServerName", options.Host);
  set("PortNumber", options.Port);
  set("SystemCode", options.SystemCode);
  set("TimeOut",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(options.Timeout).count()));
  if (!options.TunnelUser.empty()) set("HTTPTunnelUserName", options.TunnelUser);
  setEnv("HTTPTunnelPassword", "OVNET_TUNNEL_PASSWORD");
  if (!options.Proxy.empty()) {
    const size_t colon = options.Proxy.rfind(':');
    set("HTTPTunnelProxyHost", options.Proxy.substr(0, colon));
    set("HTTPTunnelProxyPort", options.Proxy.substr(colon + 1));
  }
  if (!options.ProxyUser.empty()) set("HTTPTunnelProxyUser", options.ProxyUser);
  setEnv("HTTPTunnelProxyPass", "OVNET_PROXY_PASSWORD");
  if (!options.HttpVersion.empty()) set("HTTPTunnelProtocolVersion", options.HttpVersion);
  if (options.UseCase) {
    set("UserName", options.User);
    setEnv("Password", "OVNET_PASSWORD");
  }
  std::string text;
  for (const auto& [key, value] : keys) {
    if (!text.empty()) text += ';';
    text += key + "=" + QuoteConnectionValue(value);
  }
  return text;
}

}  // namespace ovnet
