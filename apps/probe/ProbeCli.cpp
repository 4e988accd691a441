#include "ProbeCli.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "Exporter.h"
#include "Probe.h"
#include "ProbeConfig.h"
#include "ProbeText.h"
#include "ProgramInfo.h"
#include "acuStrings.h"
#include "acuText.h"

namespace ovnet {
namespace {

constexpr double kDefaultTimeout = 10;

const char kUsage[] =
    "Usage: ovnetprobe -H HOST [-p PORT] [-s SYSTEMCODE] [-t SECONDS] [-w SECONDS] [-c SECONDS]\n"
    "                  [-u URL [--tunnel-user USER] [--proxy HOST:PORT [--proxy-user USER]]\n"
    "                  [--http-version 1.0|1.1]] [--config FILE --module NAME] [-v]\n"
    "       ovnetprobe --listen ADDRESS:PORT --config FILE\n";

std::invalid_argument Bad(const std::string& reason) {
  return std::invalid_argument(reason);
}

bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A port number 1-65535.
bool IsPort(std::string_view text) {
  std::optional<int32_t> n = TryStrToInt(text);
  if (!n || *n < 1 || *n > 65535) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// HOST:PORT, the host possibly a bracketed IPv6 address; raises with what.
std::pair<std::string, std::string> SplitHostPort(const std::string& text, const char* what) {
  size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || !IsPort(port) || HasControl(host))
    throw Bad(std::string(what) + " must be HOST:PORT, not '" + text + "'");
  return {host, port};
}

// The options that take a value: short letter (0 for none) and long name.
struct OptionEntry {
  char Short;
  const char* Long;
  std::optional<std::string> ProbeOptions::*Text;
  std::optional<double> ProbeOptions::*Seconds;
};

const OptionEntry kValueOptions[] = {
    {'H', "hostname", &ProbeOptions::Host, nullptr},
    {'p', "port", &ProbeOptions::Port, nullptr},
    {'s', "system-code", &ProbeOptions::SystemCode, nullptr},
    {'t', "timeout", nullptr, &ProbeOptions::Timeout},
    {'w', "warning", nullptr, &ProbeOptions::Warning},
    {'c', "critical", nullptr, &ProbeOptions::Critical},
    {'u', "url", &ProbeOptions::Url, nullptr},
    {0, "tunnel-user", &ProbeOptions::TunnelUser, nullptr},
    {0, "proxy", &ProbeOptions::Proxy, nullptr},
    {0, "proxy-user", &ProbeOptions::ProxyUser, nullptr},
    {0, "http-version", &ProbeOptions::HttpVersion, nullptr},
    {0, "config", &ProbeOptions::Config, nullptr},
    {0, "module", &ProbeOptions::Module, nullptr},
    {0, "listen", &ProbeOptions::Listen, nullptr},
};

void SetValue(ProbeOptions& options, const OptionEntry& entry, const std::string& shown,
              const std::string& value) {
  if (entry.Seconds != nullptr) {
    std::optional<double> seconds = ParseSeconds(value);
    if (!seconds) throw Bad(shown + " needs a number of seconds, not '" + value + "'");
    options.*entry.Seconds = *seconds;
  } else {
    if (value.empty()) throw Bad(shown + " needs a value");
    options.*entry.Text = ArgumentToInternal(value);
  }
}

// The connection string and deadline of a check, from the options and the module.
struct CheckPlan {
  std::string ConnectionString;
  double Deadline = kDefaultTimeout;  // seconds
};

CheckPlan PlanCheck(const ProbeOptions& options) {
  ProbeSettings settings;
  if (options.Config) {
    std::vector<ProbeModule> modules = LoadProbeConfig(*options.Config);
    const ProbeModule* module = FindModule(modules, *options.Module);
    if (module == nullptr) throw Bad("no module [" + *options.Module + "] in " + *options.Config);
    settings = module->Settings;
  }
  if (!options.Host) throw Bad("-H HOST is required");
  if (HasControl(*options.Host)) throw Bad("-H must not hold control characters");
  const std::string port = options.Port.value_or("5345");
  if (!IsPort(port)) throw Bad("-p must be a port number 1-65535, not '" + port + "'");
  if (options.SystemCode) settings.Set("SystemCode", *options.SystemCode);
  if (options.Url) {
    const std::string& url = *options.Url;
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
      throw Bad("-u must be an http:// or https:// URL");
    const size_t authority = url.find("//") + 2;
    const size_t authorityEnd = url.find_first_of("/?#", authority);
    const std::string_view hostPart = std::string_view(url).substr(
        authority,
        authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authority);
    const size_t at = hostPart.rfind('@');
    if (at != std::string_view::npos && hostPart.substr(0, at).find(':') != std::string_view::npos)
      throw Bad("-u must not hold a password; set OVNET_TUNNEL_PASSWORD instead");
    settings.Set("Provider", "http");
    settings.Set("HTTPTunnelURL", url);
  }
  const std::string* provider = settings.Get("Provider");
  const bool tunnel = provider != nullptr && SameTextAscii(*provider, "http");
  if (!tunnel && (options.TunnelUser || options.Proxy || options.ProxyUser || options.HttpVersion))
    throw Bad("--tunnel-user, --proxy, --proxy-user and --http-version need -u URL");
  if (options.TunnelUser) settings.Set("HTTPTunnelUserName", *options.TunnelUser);
  if (options.Proxy) {
    auto [host, proxyPort] = SplitHostPort(*options.Proxy, "--proxy");
    settings.Set("HTTPTunnelProxyHost", host);
    settings.Set("HTTPTunnelProxyPort", proxyPort);
  }
  if (options.ProxyUser) settings.Set("HTTPTunnelProxyUser", *options.ProxyUser);
  if (options.HttpVersion) {
    if (*options.HttpVersion != "1.0" && *options.HttpVersion != "1.1")
      throw Bad("--http-version must be 1.0 or 1.1");
    settings.Set("HTTPTunnelProtocolVersion", *options.HttpVersion);
  }
  if (const char* password = std::getenv("OVNET_TUNNEL_PASSWORD"))
    settings.Set("HTTPTunnelPassword", ArgumentToInternal(password));
  if (const char* password = std::getenv("OVNET_PROXY_PASSWORD"))
    settings.Set("HTTPTunnelProxyPass", ArgumentToInternal(password));

  CheckPlan plan;
  if (options.Timeout) {
    plan.Deadline = *options.Timeout;
  } else if (std::optional<int64_t> ms = ModuleTimeOut(settings)) {
    plan.Deadline = static_cast<double>(*ms) / 1000;
  }
  if (plan.Deadline <= 0) throw Bad("-t must be more than 0 seconds");
  const auto deadlineMs = static_cast<int64_t>(std::ceil(plan.Deadline * 1000));
  plan.ConnectionString = ProbeConnectionString(settings, *options.Host, port, deadlineMs);
  return plan;
}

void Print(const std::string& internal) {
  std::fputs(InternalToConsole(internal).c_str(), stdout);
}

int Unknown(const std::string& reason) {
  Print("OVNET UNKNOWN - " + OneLine(reason) + "\n");
  std::fputs(kUsage, stdout);
  return kCheckUnknown;
}

std::string Threshold(const std::optional<double>& value) {
  return value ? FormatFixed(*value, 6) : std::string();
}

int RunCheck(const ProbeOptions& options) {
  CheckPlan plan;
  try {
    plan = PlanCheck(options);
  } catch (const std::exception& e) {
    return Unknown(e.what());
  }
  ProbeRequest request;
  request.ConnectionString = plan.ConnectionString;
  request.Deadline =
      std::chrono::milliseconds(static_cast<int64_t>(std::ceil(plan.Deadline * 1000)));
  const ProbeResult result = RunProbe(request);

  const ProbePhases& p = result.Phases;
  const std::string perfData = "time=" + FormatFixed(result.Duration, 6) + "s;" +
                               Threshold(options.Warning) + ";" + Threshold(options.Critical) +
                               ";0.000000;" + FormatFixed(plan.Deadline, 6) +
                               " open=" + FormatFixed(p.Resolve + p.Connect + p.Tls + p.Open, 6) +
                               "s exchange=" + FormatFixed(p.Exchange, 6) + "s";
  const std::string ms =
      std::to_string(static_cast<int64_t>(std::floor(result.Duration * 1000))) + " ms";
  std::string line;
  int status = kCheckCritical;
  switch (result.Failure) {
    case ProbeFailureKind::None:
      status = options.Critical && result.Duration > *options.Critical ? kCheckCritical
               : options.Warning && result.Duration > *options.Warning ? kCheckWarning
                                                                       : kCheckOk;
      line = std::string(status == kCheckOk        ? "OVNET OK"
                         : status == kCheckWarning ? "OVNET WARNING"
                                                   : "OVNET CRITICAL") +
             " - answered in " + ms + " | " + perfData;
      break;
    case ProbeFailureKind::Timeout:
      line = "OVNET CRITICAL - no answer within " + FormatShortest(plan.Deadline) + " s";
      break;
    case ProbeFailureKind::Open:
      line = "OVNET CRITICAL - cannot open session: " + OneLine(result.Message);
      break;
    case ProbeFailureKind::Exchange:
      line = "OVNET CRITICAL - probe failed: " + OneLine(result.Message);
      break;
    case ProbeFailureKind::ServerError:
      line = "OVNET CRITICAL - server error " + std::to_string(result.ServerErrorCode) + ": " +
             OneLine(result.Message) + " | " + perfData;
      break;
  }
  Print(line + "\n");
  if (options.Verbose) {
    Print("phases: resolve=" + FormatFixed(p.Resolve, 6) +
          "s connect=" + FormatFixed(p.Connect, 6) + "s tls=" + FormatFixed(p.Tls, 6) +
          "s open=" + FormatFixed(p.Open, 6) + "s exchange=" + FormatFixed(p.Exchange, 6) + "s\n");
    Print("connection string: " + OneLine(MaskPasswords(plan.ConnectionString)) + "\n");
  }
  return status;
}

}  // namespace

ProbeOptions ParseProbeOptions(const std::vector<std::string>& args) {
  ProbeOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.Help = true;
      continue;
    }
    if (arg == "-V" || arg == "--version") {
      options.Version = true;
      continue;
    }
    if (arg == "-v" || arg == "--verbose") {
      options.Verbose = true;
      continue;
    }
    const OptionEntry* entry = nullptr;
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      const size_t equals = arg.find('=');
      const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
      for (const OptionEntry& s : kValueOptions) {
        if (name == s.Long) entry = &s;
      }
      if (equals != std::string::npos) inlineValue = arg.substr(equals + 1);
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      for (const OptionEntry& s : kValueOptions) {
        if (s.Short != 0 && arg[1] == s.Short) entry = &s;
      }
      if (arg.size() > 2) inlineValue = arg.substr(2);
    }
    if (entry == nullptr) throw Bad("unknown option '" + arg + "'");
    const std::string shown =
        entry->Short != 0 ? std::string("-") + entry->Short : std::string("--") + entry->Long;
    if (!inlineValue) {
      if (i + 1 >= args.size()) throw Bad(shown + " needs a value");
      inlineValue = args[++i];
    }
    SetValue(options, *entry, shown, *inlineValue);
  }
  if (options.Module && !options.Config) throw Bad("--module needs --config FILE");
  if (options.Config && !options.Module && !options.Listen)
    throw Bad("--config needs --module NAME in check mode");
  if (options.Listen) {
    if (!options.Config) throw Bad("--listen needs --config FILE");
    if (options.Module || options.Host || options.Port || options.SystemCode || options.Url ||
        options.TunnelUser || options.Proxy || options.ProxyUser || options.HttpVersion ||
        options.Timeout || options.Warning || options.Critical || options.Verbose)
      throw Bad("--listen takes only --config; probe settings go in its modules");
  }
  return options;
}

std::string ProbeHelp() {
  return VersionLine("ovnetprobe") +
         "\nProbes the application server: opens a session, sends the probe request and times"
         "\nthe answer. Check mode prints one line for a monitoring system (Nagios, Icinga and"
         "\ntheir kin); exporter mode serves Prometheus.\n\n" +
         kUsage +
         "\nCheck mode:\n"
         "  -H, --hostname HOST      the application server (behind the tunnel with -u)\n"
         "  -p, --port PORT          its port (default 5345)\n"
         "  -s, --system-code CODE   the system code (default 48)\n"
         "  -t, --timeout SECONDS    the whole probe's deadline (default 10)\n"
         "  -w, --warning SECONDS    WARNING when the answer takes longer\n"
         "  -c, --critical SECONDS   CRITICAL when the answer takes longer\n"
         "  -u, --url URL            probe through the HTTP tunnel at URL (http or https)\n"
         "      --tunnel-user USER   the tunnel's user (password: OVNET_TUNNEL_PASSWORD)\n"
         "      --proxy HOST:PORT    reach the tunnel through this HTTP proxy\n"
         "      --proxy-user USER    the proxy's user (password: OVNET_PROXY_PASSWORD)\n"
         "      --http-version V     the tunnel's HTTP version, 1.0 or 1.1\n"
         "      --config FILE        take the settings of --module NAME from the exporter's\n"
         "      --module NAME        configuration file (options given as well override it)\n"
         "  -v, --verbose            also print the phases and the connection string\n"
         "  -h, --help               print this help\n"
         "  -V, --version            print the version\n"
         "Exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (bad arguments).\n"
         "\nExporter mode:\n"
         "  --listen ADDRESS:PORT    serve /probe?target=HOST:PORT&module=NAME, /metrics and /\n"
         "  --config FILE            the modules, one INI section each (not readable by others)\n"
         "  SIGHUP reloads the file; SIGINT and SIGTERM stop the exporter.\n"
         "\nPasswords come only from the environment or the configuration file.\n";
}

int ProbeMain(const std::vector<std::string>& args) {
  ProbeOptions options;
  try {
    options = ParseProbeOptions(args);
  } catch (const std::invalid_argument& e) {
    return Unknown(e.what());
  }
  if (options.Help) {
    std::fputs(ProbeHelp().c_str(), stdout);
    return kCheckOk;
  }
  if (options.Version) {
    std::puts(VersionLine("ovnetprobe").c_str());
    return kCheckOk;
  }
  if (options.Listen) return RunExporter(*options.Listen, *options.Config);
  return RunCheck(options);
}

}  // namespace ovnet
