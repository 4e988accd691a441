/*
 * Turns command line arguments into one monitoring check or into a run of the exporter, and
 * returns the process's exit status. ProbeMain parses the arguments first, then either hands over
 * to RunExporter or lets RunCheck do the work. A check merges module settings, options and
 * environment passwords into a CheckPlan, runs a single probe from it, and maps the outcome to a
 * status, a line of text and performance data. Errors in arguments or settings travel as
 * exceptions and end as an UNKNOWN line followed by the usage. No state is shared between calls:
 * the parsed ProbeOptions and the plan carry everything.
 */
#include "ProbeCli.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// Seconds. It applies when neither -t nor the module sets a time limit, and the help text repeats
// the number, so the two must change together.
constexpr double kDefaultTimeout = 10;

// Printed after each argument error by Unknown and also embedded in ProbeHelp, so a new option has
// to be added here as well as to the longer help.
const char kUsage[] =
    "Usage: ovnetprobe -H HOST [-p PORT] [-s SYSTEMCODE] [-t SECONDS[:STATE]] [-w RANGE]\n"
    "                  [-c RANGE] [-u URL [--tunnel-user USER] [--proxy HOST:PORT\n"
    "                  [--proxy-user USER]] [--http-version 1.0|1.1] [--ca-file FILE]\n"
    "                  [--cert-file FILE --key-file FILE] [-C DAYS[,DAYS]\n"
    "                  [--continue-after-certificate]]] [--config FILE --module NAME] "
    "[-v|-vv|-vvv]\n"
    "       ovnetprobe --listen [ADDRESS]:PORT --config FILE [--web.config.file FILE]\n";

// The one exception type for refused arguments. ProbeMain catches std::invalid_argument and
// nothing wider, so a parsing error of another type would escape it.
std::invalid_argument Bad(const std::string& reason) {
  return std::invalid_argument(reason);
}

// True for bytes below 0x20 and for DEL. The loop variable is unsigned so that bytes of 0x80 and
// above, as in UTF-8 text, don't turn negative and count as control characters.
bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A port number 1-65535.
bool IsPort(std::string_view text) {
  // The conversion gives the range check its number; the loop below then insists on plain digits,
  // so "+80" is refused even if the conversion would take it.
  std::optional<int32_t> n = TryStrToInt(text);
  if (!n || *n < 1 || *n > 65535) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// HOST:PORT, the host possibly a bracketed IPv6 address; raises with what.
std::pair<std::string, std::string> SplitHostPort(const std::string& text, const char* what) {
  // The last colon separates the port, which leaves the colons of an IPv6 host alone: "[::1]:3128"
  // gives host "::1" and port "3128". Without a colon the port stays empty and the text is
  // refused, as no default port exists here.
  size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || !IsPort(port) || HasControl(host))
    throw Bad(std::string(what) + " must be HOST:PORT, not '" + text + "'");
  return {host, port};
}

// The status named by a state (OK, WARNING, CRITICAL, UNKNOWN, any case) or its number.
std::optional<CheckStatus> ParseState(std::string_view text) {
  // Indexed by the status value, so the order must match CheckStatus, whose values have to run
  // from 0 without gaps. "critical" and "2" both give kCheckCritical.
  const char* names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  for (int status = kCheckOk; status <= kCheckUnknown; ++status) {
    if (SameTextAscii(text, names[status]) || text == std::to_string(status))
      return static_cast<CheckStatus>(status);
  }
  return std::nullopt;
}

// Takes an int because RunCheck combines statuses as numbers; a value outside the known ones reads
// as UNKNOWN.
const char* StateName(int status) {
  switch (status) {
    case kCheckOk:
      return "OK";
    case kCheckWarning:
      return "WARNING";
    case kCheckCritical:
      return "CRITICAL";
    default:
      return "UNKNOWN";
  }
}

// -t SECONDS[:STATE].
void SetTimeout(ProbeOptions& options, const std::string& shown, const std::string& value) {
  // "10:UNKNOWN" splits into "10" and "UNKNOWN". Without a colon substr gets npos and returns the
  // whole value, and TimeoutState keeps what it had. A colon with nothing after it is an error,
  // not a request for the default. That the number is above 0 is checked later, in PlanCheck.
  const size_t colon = value.find(':');
  const std::string seconds = value.substr(0, colon);
  std::optional<double> parsed = ParseSeconds(seconds);
  if (!parsed) throw Bad(shown + " needs a number of seconds, not '" + seconds + "'");
  options.Timeout = *parsed;
  if (colon == std::string::npos) return;
  std::optional<CheckStatus> state = ParseState(value.substr(colon + 1));
  if (!state)
    throw Bad(shown + " state must be OK, WARNING, CRITICAL or UNKNOWN, not '" +
              value.substr(colon + 1) + "'");
  options.TimeoutState = *state;
}

// Parses the value of -w or -c, raising when it is no range. The wording depends on what was
// typed: a value without ':', '@' or '~', such as "5x", is reported as a bad number, "9:5" as a
// bad range.
std::optional<ThresholdRange> Range(const std::string& shown, const std::string& value) {
  std::optional<ThresholdRange> range = ParseRange(value);
  if (range) return range;
  // A plain number keeps the message it had before ranges.
  if (value.find_first_of(":@~") == std::string::npos)
    throw Bad(shown + " needs a number of seconds, not '" + value + "'");
  throw Bad(shown +
            " needs a range of seconds (N, N:, ~:N, N:M or @N:M, start not above end), not '" +
            value + "'");
}

// -C DAYS[,DAYS].
void SetCertificate(ProbeOptions& options, const std::string& shown, const std::string& value) {
  const size_t comma = value.find(',');
  // Accepts digits alone, so signs and blanks are refused, and quotes the whole option value in
  // the error, not just the failing half.
  auto days = [&](const std::string& text) {
    std::optional<int32_t> n = TryStrToInt(text);
    if (!n || *n < 0 || text.find_first_not_of("0123456789") != std::string::npos)
      throw Bad(shown + " needs DAYS or WARNDAYS,CRITDAYS, not '" + value + "'");
    return *n;
  };
  CertificateDays certificate;
  // "30,14" sets Warning to 30 and Critical to 14; "30" alone leaves Critical at the default of
  // CertificateDays. In "30,14,7" the second part is "14,7", which the digit check refuses.
  certificate.Warning = days(value.substr(0, comma));
  if (comma != std::string::npos) certificate.Critical = days(value.substr(comma + 1));
  options.Certificate = certificate;
}

// The options that take a value: short letter (0 for none), long name and what sets it.
struct OptionEntry {
  // Exactly one of Text and Set is filled in for each table entry: Text for options stored as
  // plain strings, Set for those that need parsing. SetValue relies on this, as it dereferences
  // Text whenever Set is null.
  char Short;
  const char* Long;
  std::optional<std::string> ProbeOptions::*Text;
  void (*Set)(ProbeOptions&, const std::string& shown, const std::string& value);
};

// ParseProbeOptions looks options up here by exact name, so long names can't be abbreviated.
// Options without a value are handled in its loop instead. A new entry that makes no sense for the
// exporter must also join the list that --listen refuses.
const OptionEntry kValueOptions[] = {
    {'H', "hostname", &ProbeOptions::Host, nullptr},
    {'p', "port", &ProbeOptions::Port, nullptr},
    {'s', "system-code", &ProbeOptions::SystemCode, nullptr},
    {'t', "timeout", nullptr, &SetTimeout},
    {'w', "warning", nullptr,
     [](ProbeOptions& o, const std::string& shown, const std::string& v) {
       o.Warning = Range(shown, v);
     }},
    {'c', "critical", nullptr,
     [](ProbeOptions& o, const std::string& shown, const std::string& v) {
       o.Critical = Range(shown, v);
     }},
    {'C', "certificate", nullptr, &SetCertificate},
    {'u', "url", &ProbeOptions::Url, nullptr},
    {0, "tunnel-user", &ProbeOptions::TunnelUser, nullptr},
    {0, "proxy", &ProbeOptions::Proxy, nullptr},
    {0, "proxy-user", &ProbeOptions::ProxyUser, nullptr},
    {0, "http-version", &ProbeOptions::HttpVersion, nullptr},
    {0, "ca-file", &ProbeOptions::CaFile, nullptr},
    {0, "cert-file", &ProbeOptions::CertFile, nullptr},
    {0, "key-file", &ProbeOptions::KeyFile, nullptr},
    {0, "config", &ProbeOptions::Config, nullptr},
    {0, "module", &ProbeOptions::Module, nullptr},
    {0, "listen", &ProbeOptions::Listen, nullptr},
    {0, "web.config.file", &ProbeOptions::WebConfig, nullptr},
};

// Stores one option's value. A Set function receives the argument as typed and does its own
// checks; a plain string must not be empty and is converted to the internal encoding before it is
// stored. A repeated option overwrites the earlier value.
void SetValue(ProbeOptions& options, const OptionEntry& entry, const std::string& shown,
              const std::string& value) {
  if (entry.Set != nullptr) {
    entry.Set(options, shown, value);
  } else {
    if (value.empty()) throw Bad(shown + " needs a value");
    options.*entry.Text = ArgumentToInternal(value);
  }
}

// The connection string and deadline of a check, from the options and the module.
struct CheckPlan {
  // Filled by PlanCheck and read by RunCheck after the probe, when the settings it was built from
  // are gone.
  std::string ConnectionString;
  double Deadline = kDefaultTimeout;  // seconds
  bool Https = false;                 // through an https tunnel
  std::string Peer;                   // HOST:PORT the probe connects to, for failure texts
  bool UserWithoutPassword = false;   // a tunnel user is given, its password is not
};

// A colon in the host marks it as IPv6 and earns it brackets, without which the port could not be
// told from the address: "::1" and "5345" give "[::1]:5345".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port);
}

// The HOST:PORT of a tunnel URL's authority (without user, port from the scheme when absent).
std::string UrlPeer(std::string_view url) {
  const bool https = url.rfind("https://", 0) == 0;
  const size_t authority = url.find("//") + 2;
  std::string_view rest = url.substr(authority);
  // Cut the path, query and fragment first, so that an '@' or ':' in them can't be mistaken for
  // part of the authority.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  const size_t close = rest.rfind(']');
  const size_t colon = rest.rfind(':');
  // A colon counts as the port's only when it comes after a closing bracket or when there is none.
  // "user@[::1]" over https loses the user, has its last colon inside the brackets and so becomes
  // "[::1]:443".
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
    return std::string(rest);
  return std::string(rest) + (https ? ":443" : ":80");
}

// Builds the plan in layers: the module's settings first, then the options, then the passwords
// from the environment, each Set replacing what an earlier layer gave. Raises on the first value
// that doesn't fit. The steps must keep this order, since later checks read the merged settings
// and not just the options.
CheckPlan PlanCheck(const ProbeOptions& options) {
  ProbeSettings settings;
  if (options.Config) {
    std::vector<ProbeModule> modules = LoadProbeConfig(*options.Config);
    // Module is dereferenced without a test because ParseProbeOptions refuses --config without
    // --module in check mode.
    const ProbeModule* module = FindModule(modules, *options.Module);
    if (module == nullptr) throw Bad("no module [" + *options.Module + "] in " + *options.Config);
    // Copied, because the module found lives in the vector, which ends with this block.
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
    // A colon before the '@' means user and password, as in "bob:x@host", and is refused.
    // "bob@host:8080" passes, since its colon follows the '@' and belongs to the port.
    if (at != std::string_view::npos && hostPart.substr(0, at).find(':') != std::string_view::npos)
      throw Bad("-u must not hold a password; set OVNET_TUNNEL_PASSWORD instead");
    // An explicit -u switches to the tunnel even when the module names another provider.
    settings.Set("Provider", "http");
    settings.Set("HTTPTunnelURL", url);
  }
  const std::string* provider = settings.Get("Provider");
  // Decided after -u has been merged, so a module whose Provider is http also permits --proxy and
  // the other tunnel options without -u. Kept as a bool so that the pointer from Get isn't needed
  // once more settings are written.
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
  if (!tunnel && (options.CaFile || options.CertFile || options.KeyFile))
    throw Bad("--ca-file, --cert-file and --key-file need -u URL");
  if (options.CaFile) settings.Set("HTTPTunnelCAFile", *options.CaFile);
  if (options.CertFile) settings.Set("HTTPTunnelCertFile", *options.CertFile);
  if (options.KeyFile) settings.Set("HTTPTunnelKeyFile", *options.KeyFile);
  // Read last, so a password in the environment replaces the module's; an unset variable leaves
  // the module's in force.
  if (const char* password = std::getenv("OVNET_TUNNEL_PASSWORD"))
    settings.Set("HTTPTunnelPassword", ArgumentToInternal(password));
  if (const char* password = std::getenv("OVNET_PROXY_PASSWORD"))
    settings.Set("HTTPTunnelProxyPass", ArgumentToInternal(password));

  CheckPlan plan;
  // Evaluated once every source of a user and a password has been merged. RunCheck uses it to add
  // a hint when the exchange fails.
  plan.UserWithoutPassword = settings.Get("HTTPTunnelUserName") != nullptr &&
                             settings.Get("HTTPTunnelPassword") == nullptr;
  // The option wins over the module's limit, and that over the default of 10 seconds. The module's
  // value is in milliseconds: 1500 becomes 1.5.
  if (options.Timeout) {
    plan.Deadline = *options.Timeout;
  } else if (std::optional<int64_t> ms = ModuleTimeOut(settings)) {
    plan.Deadline = static_cast<double>(*ms) / 1000;
  }
  // Covers the module's limit as well as -t, whichever was taken.
  if (plan.Deadline <= 0) throw Bad("-t must be more than 0 seconds");
  // Rounded up so that a tiny limit doesn't become 0: 0.0004 s gives 1 ms. RunCheck computes the
  // request's deadline by the same formula, which keeps it equal to the one put into the
  // connection string.
  const auto deadlineMs = static_cast<int64_t>(std::ceil(plan.Deadline * 1000));
  plan.ConnectionString = ProbeConnectionString(settings, *options.Host, port, deadlineMs);
  // Fetched after the last Set, so these pointers aren't held across a change to the settings.
  const std::string* url = settings.Get("HTTPTunnelURL");
  const std::string* proxyHost = settings.Get("HTTPTunnelProxyHost");
  const std::string* proxyPort = settings.Get("HTTPTunnelProxyPort");
  // Names the host actually connected to: the server itself without a tunnel, the proxy if one is
  // set, otherwise the host of the tunnel's URL. It stays empty for a tunnel with neither, and the
  // failure text then leaves it out.
  if (!tunnel) {
    plan.Peer = JoinHostPort(*options.Host, port);
  } else if (proxyHost != nullptr && !proxyHost->empty()) {
    plan.Peer = JoinHostPort(*proxyHost, proxyPort ? *proxyPort : "");
  } else if (url != nullptr) {
    plan.Peer = UrlPeer(*url);
  }
  // Compared without regard to case, because a URL from a module hasn't been through the check
  // made on -u.
  plan.Https =
      tunnel && url != nullptr && url->size() >= 8 && SameTextAscii(url->substr(0, 8), "https://");
  return plan;
}

// Strings stay in the internal encoding until here, where they are converted for the console.
void Print(const std::string& internal) {
  std::fputs(InternalToConsole(internal).c_str(), stdout);
}

// The ending for bad arguments and settings, before any probe has run. OneLine keeps the reason
// within the first line, and the usage follows on the same stream.
int Unknown(const std::string& reason) {
  Print("OVNET UNKNOWN - " + OneLine(reason) + "\n");
  std::fputs(kUsage, stdout);
  return kCheckUnknown;
}

// An absent range gives an empty text, which keeps its place between the semicolons of the
// performance data.
std::string Threshold(const std::optional<ThresholdRange>& range) {
  return range ? range->PerfText() : std::string();
}

// The status and text of the certificate check; nullopt when no certificate was seen.
std::optional<std::pair<int, std::string>> CheckCertificate(const CertificateDays& days,
                                                            const ProbeResult& result) {
  if (!result.CertNotAfter) return std::nullopt;
  // Days as a fraction, at 86400 seconds each, negative once the certificate has expired. An
  // expired one is CRITICAL whatever the thresholds.
  const double left = static_cast<double>(*result.CertNotAfter - std::time(nullptr)) / 86400;
  const std::string date = UtcDate(*result.CertNotAfter);
  if (left < 0) return std::pair(int(kCheckCritical), "certificate expired on " + date);
  // Critical is tested first so that the worse status wins. With 30 and 14 and 20.5 days left,
  // 20.5 is not below 14 but is below 30: WARNING, shown as "in 20 days" because the cast drops
  // the fraction. Exactly 14 days left is not yet CRITICAL.
  const int status = left < days.Critical  ? kCheckCritical
                     : left < days.Warning ? kCheckWarning
                                           : kCheckOk;
  return std::pair(status, "certificate expires on " + date + " (in " +
                               std::to_string(static_cast<int64_t>(left)) + " days)");
}

// Plans, probes once and prints. Whatever PlanCheck raises, including errors from loading the
// configuration, becomes UNKNOWN; after that point the status comes from the probe's result, the
// certificate and the options.
int RunCheck(const ProbeOptions& options) {
  CheckPlan plan;
  try {
    plan = PlanCheck(options);
    // Tested here and not while parsing, because the https URL may come from the module, which is
    // read in PlanCheck.
    if (options.Certificate && !plan.Https)
      throw Bad("-C checks the certificate of an https tunnel; give -u https://...");
  } catch (const std::exception& e) {
    return Unknown(e.what());
  }
  ProbeRequest request;
  request.ConnectionString = plan.ConnectionString;
  request.Deadline =
      std::chrono::milliseconds(static_cast<int64_t>(std::ceil(plan.Deadline * 1000)));
  const ProbeResult result = RunProbe(request);

  const ProbePhases& p = result.Phases;
  // Fields in order: value, warning, critical, minimum, maximum, the maximum being the deadline.
  // Without thresholds a probe of 0.25 s under the default deadline gives
  // "time=0.250000s;;;0.000000;10.000000".
  std::string perfData = "time=" + FormatFixed(result.Duration, 6) + "s;" +
                         Threshold(options.Warning) + ";" + Threshold(options.Critical) +
                         ";0.000000;" + FormatFixed(plan.Deadline, 6);
  const std::pair<const char*, double> phases[] = {{"resolve", p.Resolve},
                                                   {"connect", p.Connect},
                                                   {"tls", p.Tls},
                                                   {"open", p.Open},
                                                   {"exchange", p.Exchange}};
  for (const auto& [name, seconds] : phases) {
    perfData += std::string(" ") + name + "=" + FormatFixed(seconds, 6) + "s";
  }
  // Rounded down, so 0.1239 s reads "123 ms"; the performance data keeps the finer value.
  const std::string ms =
      std::to_string(static_cast<int64_t>(std::floor(result.Duration * 1000))) + " ms";
  const std::string peer = plan.Peer.empty() ? std::string() : " (" + plan.Peer + ")";
  std::string text;
  bool withPerfData = false;
  // The starting value is the verdict for resolve, open, exchange and server errors, whose cases
  // below set only the text.
  int status = kCheckCritical;
  switch (result.Failure) {
    case ProbeFailureKind::None:
      // The critical range is asked first, so a duration that breaks both ranges is CRITICAL.
      status = options.Critical && options.Critical->Alerts(result.Duration) ? kCheckCritical
               : options.Warning && options.Warning->Alerts(result.Duration) ? kCheckWarning
                                                                             : kCheckOk;
      text = "answered in " + ms;
      withPerfData = true;
      break;
    case ProbeFailureKind::Timeout:
      // The state given with -t, which may even be OK.
      status = options.TimeoutState;
      text = "no answer within " + FormatShortest(plan.Deadline) + " s";
      break;
    case ProbeFailureKind::Resolve:
    case ProbeFailureKind::Open:
      text = "cannot open session: " + OneLine(result.Message) + peer;
      break;
    case ProbeFailureKind::Exchange:
      text = "probe failed: " + OneLine(result.Message) + peer;
      if (plan.UserWithoutPassword) text += "; no tunnel password: set OVNET_TUNNEL_PASSWORD";
      break;
    case ProbeFailureKind::ServerError:
      text =
          "server error " + std::to_string(result.ServerErrorCode) + ": " + OneLine(result.Message);
      // The server did answer, so the timings are worth reporting even though the status is
      // CRITICAL. The other failures go without performance data.
      withPerfData = true;
      break;
  }
  if (options.Certificate) {
    // Empty when the probe saw no verified chain, for example because it failed before TLS was set
    // up. The probe's own status and text then stand, with or without
    // --continue-after-certificate.
    std::optional<std::pair<int, std::string>> certificate =
        CheckCertificate(*options.Certificate, result);
    if (certificate && !options.ContinueAfterCertificate) {
      // As check_http -C: the certificate alone decides.
      status = certificate->first;
      text = certificate->second;
      withPerfData = false;
    } else if (certificate) {
      // The higher number wins: a probe at WARNING (1) with a certificate at CRITICAL (2) ends as
      // 2. UNKNOWN is 3, so a time-out set to UNKNOWN outranks even an expired certificate.
      status = std::max(status, certificate->first);
      text += ", " + certificate->second;
    }
  }
  // The status line must come first, as monitoring systems read their summary and the data after
  // '|' from it. The verbose lines below are additions and don't affect the status.
  Print(std::string("OVNET ") + StateName(status) + " - " + text +
        (withPerfData ? " | " + perfData : std::string()) + "\n");
  if (options.Verbosity >= 1) {
    Print("phases: resolve=" + FormatFixed(p.Resolve, 6) +
          "s connect=" + FormatFixed(p.Connect, 6) + "s tls=" + FormatFixed(p.Tls, 6) +
          "s open=" + FormatFixed(p.Open, 6) + "s exchange=" + FormatFixed(p.Exchange, 6) + "s\n");
    // The passwords merged into the connection string are masked before it is printed.
    Print("connection string: " + OneLine(MaskPasswords(plan.ConnectionString)) + "\n");
  }
  if (options.Verbosity >= 2) {
    // Config can be dereferenced whenever Module is set, because the parser refuses --module
    // without --config.
    Print("deadline: " + FormatShortest(plan.Deadline) + " s, then " +
          StateName(options.TimeoutState) +
          "; warning: " + (options.Warning ? options.Warning->PerfText() : "none") +
          "; critical: " + (options.Critical ? options.Critical->PerfText() : "none") +
          (options.Module ? "; module [" + *options.Module + "] of " + *options.Config : "") +
          "\n");
  }
  if (options.Verbosity >= 3) Print("probe log:\n" + ProbeLog(result, plan.ConnectionString));
  return status;
}

}  // namespace

// Walks the arguments once, then checks how the options combine, and raises std::invalid_argument
// on the first error. Help and version only set flags here, so a bad option elsewhere on the line
// still raises and takes precedence over them.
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
    if (arg == "--verbose") {
      ++options.Verbosity;
      continue;
    }
    // A dash followed by nothing but 'v' adds one level per letter, so "-vv -v" gives 3. The size
    // test keeps a lone "-" out; it ends as an unknown option.
    if (arg.size() >= 2 && arg[0] == '-' && arg.find_first_not_of('v', 1) == std::string::npos) {
      options.Verbosity += static_cast<int>(arg.size() - 1);
      continue;
    }
    if (arg == "--continue-after-certificate") {
      options.ContinueAfterCertificate = true;
      continue;
    }
    const OptionEntry* entry = nullptr;
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      // Split at the first '=', so the value may hold more of them: "--key-file=a=b" gives the
      // name "key-file" and the value "a=b".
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
      // The rest of a short option is its value: "-p80" is the same as "-p 80". Short options that
      // take values therefore can't be bundled.
      if (arg.size() > 2) inlineValue = arg.substr(2);
    }
    if (entry == nullptr) throw Bad("unknown option '" + arg + "'");
    // Error messages name the option by its short letter where it has one, even if the long name
    // was typed: a missing value for "--port" is reported as "-p needs a value".
    const std::string shown =
        entry->Short != 0 ? std::string("-") + entry->Short : std::string("--") + entry->Long;
    if (!inlineValue) {
      if (i + 1 >= args.size()) throw Bad(shown + " needs a value");
      // The next argument is taken whatever it looks like, even with a leading dash, and the index
      // moves past it so that it isn't parsed as an option.
      inlineValue = args[++i];
    }
    SetValue(options, *entry, shown, *inlineValue);
  }
  // Combinations are checked after the loop, so the order of the arguments doesn't matter.
  // PlanCheck and ProbeMain dereference Config and Module on the strength of these rules.
  if (options.Module && !options.Config) throw Bad("--module needs --config FILE");
  if (options.WebConfig && !options.Listen) throw Bad("--web.config.file needs --listen");
  if (options.Config && !options.Module && !options.Listen)
    throw Bad("--config needs --module NAME in check mode");
  if (options.Listen) {
    if (!options.Config) throw Bad("--listen needs --config FILE");
    if (options.Module || options.Host || options.Port || options.SystemCode || options.Url ||
        options.TunnelUser || options.Proxy || options.ProxyUser || options.HttpVersion ||
        options.Timeout || options.Warning || options.Critical || options.Verbosity > 0 ||
        options.Certificate || options.CaFile || options.CertFile || options.KeyFile)
      throw Bad("--listen takes only --config; probe settings go in its modules");
  }
  return options;
}

// The text repeats defaults that are set elsewhere, such as port 5345 in PlanCheck and the 10
// seconds of kDefaultTimeout, and has to be kept in step with them by hand.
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
         "  -t, --timeout SECONDS[:STATE]  the whole probe's deadline (default 10) and the\n"
         "                           status when it passes: OK, WARNING, CRITICAL (default)\n"
         "                           or UNKNOWN\n"
         "  -w, --warning SECONDS    WARNING when the answer's time in seconds is outside this\n"
         "                           range: N (0 to N), N: (N or more), ~:N (N or less),\n"
         "                           N:M, or @N:M for an alert inside N to M\n"
         "  -c, --critical SECONDS   CRITICAL likewise\n"
         "  -u, --url URL            probe through the HTTP tunnel at URL (http or https)\n"
         "      --tunnel-user USER   the tunnel's user (password: OVNET_TUNNEL_PASSWORD)\n"
         "      --proxy HOST:PORT    reach the tunnel through this HTTP proxy\n"
         "      --proxy-user USER    the proxy's user (password: OVNET_PROXY_PASSWORD)\n"
         "      --http-version V     the tunnel's HTTP version, 1.0 or 1.1\n"
         "      --ca-file FILE       trust this CA file's authorities for an https tunnel\n"
         "                           (default: the system's store)\n"
         "      --cert-file FILE     the client certificate for an https tunnel\n"
         "      --key-file FILE      its private key\n"
         "  -C, --certificate DAYS[,DAYS]  WARNING (CRITICAL) when the https tunnel's\n"
         "                           certificate chain expires within that many days; the\n"
         "                           certificate alone decides the status unless\n"
         "      --continue-after-certificate  is given as well\n"
         "      --config FILE        take the settings of --module NAME from the exporter's\n"
         "      --module NAME        configuration file (options given as well override it)\n"
         "  -v, --verbose            also print the phases and the connection string; -vv the\n"
         "                           deadline and thresholds; -vvv the probe's whole log\n"
         "  -h, --help               print this help\n"
         "  -V, --version            print the version\n"
         "Exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (bad arguments).\n"
         "\nExporter mode:\n"
         "  --listen [ADDRESS]:PORT  serve /probe?target=HOST:PORT&module=NAME, /metrics, /,\n"
         "                           /logs, /-/healthy and POST /-/reload (no ADDRESS: every\n"
         "                           address)\n"
         "  --config FILE            the modules, one INI section each (not readable by others)\n"
         "  --web.config.file FILE   TLS and basic authentication for the listener (YAML:\n"
         "                           tls_server_config, basic_auth_users with bcrypt hashes)\n"
         "  SIGHUP reloads the file; SIGINT and SIGTERM stop the exporter.\n"
         "\nPasswords come only from the environment or the configuration file.\n";
}

// Returns the exit status. Help comes before version, and both before any work, so with either
// flag no configuration is read and no probe is sent.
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
  // Listen alone selects the mode. Config is present by the parser's rule, while WebConfig is
  // passed on as an optional and may be empty.
  if (options.Listen) return RunExporter(*options.Listen, *options.Config, options.WebConfig);
  return RunCheck(options);
}

}  // namespace ovnet
