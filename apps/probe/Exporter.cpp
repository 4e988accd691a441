/*
 * Serves network probes and their metrics over HTTP or HTTPS, with one io_context driving the
 * accept loop, the connections and the signals. A connection goes through Read, OnRead, Authorize
 * when users are configured, Handle and Send, then back to Read while it is kept alive, else
 * through Linger to Close. Probes and bcrypt checks block, so each runs on a detached thread that
 * posts its outcome back to the io_context. Impl holds what the connections share: modules,
 * counters, recent probes and the idle list. Listen must come before Run, which returns once the
 * io_context is stopped.
 */
#include "Exporter.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>

#include "Probe.h"
#include "ProbeText.h"
#include "WebConfig.h"
#include "acuStrings.h"
#include "acuText.h"
#include "ovnetVersion.h"
#include "utuHttpDetailResponse.h"

namespace ovnet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::milliseconds kDefaultModuleTimeOut{10000};
// The floor of a probe's deadline, applied last, so that a very short or negative computed time
// still leaves the probe something to work with.
constexpr std::chrono::milliseconds kMinDeadline{100};
// Taken off the scraper's own timeout, so that the answer can reach it before it gives up.
constexpr std::chrono::milliseconds kScrapeMargin{500};
constexpr size_t kRecentProbes = 100;
// Upper bounds of the duration histogram, in seconds. Record and MetricsPage walk them by index
// together with bucketCounts, whose size follows this array.
constexpr std::array<double, 13> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10};
// The most a closing connection reads and throws away in Linger. kLingerTime below limits the wait
// for each single read, so both are needed to bound a client that keeps sending slowly.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// bcrypt checks at once: each takes a core for tens of milliseconds.
constexpr int kMaxAuthChecks = 2;
// When this many keys are held, the whole cache is emptied before the next one goes in.
constexpr size_t kMaxVerified = 1024;
// A valid bcrypt hash for users that do not exist.
constexpr const char* kDummyHash = "$2b$10$uQMae9iPbaM87AlMRxGfUuzqnv4wifN/61/ffu/IAZ6fgVx8yUR9S";

// The user and password of an "Authorization: Basic ..." value; nullopt when malformed.
std::optional<std::pair<std::string, std::string>> BasicCredentials(std::string_view value) {
  constexpr std::string_view kScheme = "Basic ";
  if (value.size() <= kScheme.size() || !SameTextAscii(value.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  const std::string_view encoded = value.substr(kScheme.size());
  // Base64 comes in groups of four characters. The upper limit also keeps the size well inside the
  // int that EVP_DecodeBlock takes.
  if (encoded.size() % 4 != 0 || encoded.size() > 4096) return std::nullopt;
  // Four characters decode to three bytes, so this is the exact size the decoder writes before
  // padding is taken off.
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(encoded.data()),
                                     static_cast<int>(encoded.size()));
  if (length < 0) return std::nullopt;
  size_t size = static_cast<size_t>(length);
  // EVP_DecodeBlock counts the padding's bytes too.
  for (size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && size > 0; --i) --size;
  // For "YTo=" the decoder reports 3 bytes and the one "=" brings that down to 2, leaving "a:",
  // which is the user "a" with an empty password.
  decoded.resize(size);
  // The first colon splits, so a password may contain colons and a user name may not.
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

// A digest of user, password and hash: what the cache of verified pairs holds.
std::string CredentialKey(const std::string& user, const std::string& password,
                          const std::string& hash) {
  // The null characters keep user "ab" with password "c" apart from user "a" with password "bc".
  // With the hash in the key, a pair verified against one hash does not match once the user has
  // another.
  const std::string all = user + '\0' + password + '\0' + hash;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// "2026-12-16T20:30:00.123Z".
std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the two parts belong together. The
  // remainder keeps the milliseconds within the second, 0 to 999.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms));
  return text;
}

// A text for one log line: UTF-8, no control characters.
std::string LogText(std::string_view internal) {
  std::string text = Cp1252ToUtf8(internal);
  for (char& c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, pass the
    // test and turn the UTF-8 letters into blanks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

// A value of a log line's key=value field: bare when it is a plain word, else quoted with
// '"' and '\\' escaped, so that no value can forge another field.
std::string LogQuoted(std::string_view internal) {
  const std::string text = LogText(internal);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string LogValue(std::string_view internal) {
  const std::string text = LogText(internal);
  // An empty text is quoted as well, so that the field shows as key="" and does not vanish from
  // the line.
  if (!text.empty() && text.find_first_of(" \"\\=") == std::string::npos) return text;
  return LogQuoted(internal);
}

void Log(const std::string& line) {
  const std::string text = UtcTimestamp() + " " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A label value in the text format: backslash, quote and line feed escaped.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    // A line feed becomes the two characters "\n", because a real one would end the sample's line
    // in the text format.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Escapes text for use in HTML content and in quoted attribute values. It goes over the input
// once, so the "&" of an entity it has just written is not escaped again.
std::string Html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Percent-decoding of one query component ("+" is a blank); nullopt when malformed.
std::optional<std::string> DecodeComponent(std::string_view text) {
  try {
    return detail::DecodeURL(text);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// The parameters of a query string (first of a name wins); nullopt when malformed.
std::optional<std::map<std::string, std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> params;
  size_t start = 0;
  // The bound is inclusive, but the last pair sets start to size + 1, which ends the loop. An
  // empty query gives one empty pair, which is skipped, and so an empty map.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    // Decoding comes after the splitting, so an encoded "&" or "=" (%26, %3D) stays part of its
    // name or value. A pair without "=" has an empty value.
    std::optional<std::string> name = DecodeComponent(pair.substr(0, equals));
    std::optional<std::string> value =
        DecodeComponent(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    // emplace leaves an existing key alone, which is what makes the first of a repeated name win.
    params.emplace(std::move(*name), std::move(*value));
  }
  return params;
}

// Checks the shape of a name by the DNS limits: 253 characters in all and 63 in each label, made
// of letters, digits and inner hyphens. An IPv4 address passes too, as four labels of digits; a
// colon does not.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    // A trailing dot (a fully qualified name) leaves one empty label at the end.
    if (label.empty()) return end == host.size() && start == host.size() && start > 0;
    if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    // "a.b." ends with start equal to the size, where the empty label is accepted. In "a..b" the
    // empty label lies before the end and is refused.
    start = end + 1;
  }
  return true;
}

struct RecentProbe {
  std::string Time, Target, Module, Result;
  double Duration = 0;
  std::string Log;  // the probe's log, as debug=true answers it
};

// Why a request was refused, for the count of refusals.
enum class Refusal { Busy, BadRequest, Unauthorized, MethodNotAllowed, BodyTooLarge, HeadTooLarge };

struct RefusalInfo {
  const char* Code;
  const char* Reason;
};

// Indexed by the value of Refusal, so the order here must match the enum's. An entry added to one
// needs its partner in the other, and Impl's refused array takes its size from this table.
constexpr RefusalInfo kRefusals[] = {{"503", "busy"},           {"400", "bad_request"},
                                     {"401", "unauthorized"},   {"405", "method_not_allowed"},
                                     {"413", "body_too_large"}, {"431", "headers_too_large"}};

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The standard process metrics, read from /proc.
std::string ProcessMetrics() {
  std::string page;
  // Adds one metric with its HELP and TYPE lines. Despite its name it also writes counters, since
  // the type is a parameter.
  auto gauge = [&page](const char* name, const char* type, const char* help, double value) {
    page += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
            name + " " + FormatShortest(value) + "\n";
  };
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis, from the state (field 3) on.
  std::istringstream fields(stat.substr(std::min(stat.rfind(')') + 2, stat.size())));
  // The command name sits in parentheses and may itself hold blanks or a ")", so splitting starts
  // after the last one in the text.
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Takes the field numbers of the proc manual page. The list starts at field 3, so field 14 is
  // f[11]; a number past the end gives 0, as when the file could not be read.
  auto field = [&f](size_t number) {
    return number - 3 < f.size() ? std::stod(f[number - 3]) : 0.0;
  };
  gauge("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
        (field(14) + field(15)) / ticks);
  // The kernel gives the process start in clock ticks since boot (field 22). Adding the boot time
  // from the "btime" line turns it into a Unix time.
  double bootTime = 0;
  std::ifstream procStat("/proc/stat");
  for (std::string line; std::getline(procStat, line);) {
    if (line.rfind("btime ", 0) == 0) bootTime = std::stod(line.substr(6));
  }
  size_t fds = 0;
  std::error_code ec;
  // The error_code forms are used so that a directory that cannot be opened or read ends the count
  // and does not throw.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  gauge("process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(fds));
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  gauge("process_max_fds", "gauge", "Maximum number of open file descriptors.",
        static_cast<double>(limit.rlim_cur));
  gauge("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", field(23));
  // Field 24 counts pages, while field 23 above is in bytes already, so only this one is
  // multiplied.
  gauge("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
        field(24) * pageSize);
  gauge("process_start_time_seconds", "gauge",
        "Start time of the process since unix epoch in seconds.", bootTime + field(22) / ticks);
  return page;
}

}  // namespace

// Splits HOST:PORT and checks both parts. host and port are written only when the answer is true,
// so a refused target leaves the caller's values as they were.
bool ParseProbeTarget(std::string_view target, std::string& host, std::string& port) {
  // The last colon splits, so the colons inside "[::1]:90" stay with the host. An unbracketed
  // "::1:90" leaves "::1", which IsHostName refuses.
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hostPart = target.substr(0, colon);
  const std::string_view portPart = target.substr(colon + 1);
  // At most five digits keep the number far from overflowing an int before the range check below.
  if (portPart.empty() || portPart.size() > 5) return false;
  int number = 0;
  for (char c : portPart) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > 65535) return false;
  if (hostPart.size() > 2 && hostPart.front() == '[' && hostPart.back() == ']') {
    boost::system::error_code ec;
    const std::string inner(hostPart.substr(1, hostPart.size() - 2));
    asio::ip::make_address_v6(inner, ec);
    if (ec) return false;
    // The brackets are dropped here: "[::1]:90" gives the host "::1".
    host = inner;
  } else if (IsHostName(hostPart)) {
    host = std::string(hostPart);
  } else {
    return false;
  }
  // Written back from the number, so leading zeros go: "0090" becomes "90".
  port = std::to_string(number);
  return true;
}

namespace {
// Declared ahead of its definition so that Impl can keep weak pointers to connections in its idle
// list.
class Connection;
}

// The state behind Exporter, shared by reference with its connections. Handlers posted to io do
// the updating; worker threads take copies of what they need and hand their outcome back through
// asio::post.
struct Exporter::Impl {
  Impl(std::string path, std::vector<ProbeModule> m, ExporterLimits l)
      : configPath(std::move(path)), modules(std::move(m)), limits(l) {}

  std::string configPath;
  std::vector<ProbeModule> modules;
  ExporterLimits limits;
  // Probes whose thread has not ended; shared with those threads.
  std::shared_ptr<std::atomic<int>> inFlight = std::make_shared<std::atomic<int>>(0);
  // Compared with MaxConnections in Accept. A connection adds itself when built and takes itself
  // off once, either in Evict or when destroyed.
  int connections = 0;
  // Connections waiting for a request, oldest first: the first to go when a new one would
  // pass MaxConnections, so idle connections cannot lock scrapers out.
  std::list<std::weak_ptr<Connection>> idle;
  // Keyed by module name and then "success" or "failure", which become the two labels of the
  // probes counter.
  std::map<std::pair<std::string, std::string>, uint64_t> probesTotal;
  // Already cumulative: Record raises every bucket whose bound covers the duration, so MetricsPage
  // prints the numbers as they are.
  std::array<uint64_t, kBuckets.size()> bucketCounts{};
  uint64_t durationCount = 0;
  double durationSum = 0;
  // Newest first, at most kRecentProbes long.
  std::deque<RecentProbe> recent;
  std::array<uint64_t, std::size(kRefusals)> refused{};
  WebConfig web;
  // Filled by UseWebConfig when TLS is configured. Accept looks at its presence to choose between
  // a TLS and a plain connection.
  std::optional<asio::ssl::context> tls;
  // Keys of user and password pairs whose bcrypt check passed (never the passwords).
  std::set<std::string> verified;
  int authChecks = 0;  // bcrypt checks under way
  bool reloadOk = true;
  double reloadSuccessTime = UnixNow();  // the first load counts as one
  // Last, so that they go first: connections the io_context still holds touch the members
  // above when they are destroyed with it.
  asio::io_context io{1};
  // Built on io, as the signal set is, so both must be declared after it.
  tcp::acceptor acceptor{io};
  std::optional<asio::signal_set> signals;

  void Accept();
  void WaitForSignal();
  // Read the configuration file again; answers the reason it was refused, "" when taken.
  std::string Reload();
  void Record(const std::string& target, const std::string& module, const ProbeResult& result,
              const std::string& connectionString);
  std::string LogsPage() const;
  std::string MetricsPage() const;
  std::string IndexPage() const;
};

namespace {

using Response = http::response<http::string_body>;

// Builds a complete answer. prepare_payload sets Content-Length from the body as it is at that
// moment, so the body must be in place before it; Send relies on this for HEAD requests.
Response TextResponse(http::status status, unsigned version, bool keepAlive, std::string body,
                      const char* type = "text/plain; charset=utf-8") {
  Response response{status, version};
  response.set(http::field::content_type, type);
  response.keep_alive(keepAlive);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// The metrics of one probe in the Prometheus text format. A failed probe gets a page as well, with
// ovnet_probe_success at 0, so the scraper sees a result and not an HTTP error.
std::string ProbePage(const ProbeResult& result) {
  std::string page;
  auto metric = [&page](const char* name, const char* type, const char* help) {
    page += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  metric("ovnet_probe_success", "gauge", "Whether the probe succeeded (1) or not (0).");
  page += std::string("ovnet_probe_success ") + (result.Success() ? "1" : "0") + "\n";
  metric("ovnet_probe_duration_seconds", "gauge", "How long the probe took, in seconds.");
  page += "ovnet_probe_duration_seconds " + FormatShortest(result.Duration) + "\n";
  metric("ovnet_probe_phase_duration_seconds", "gauge",
         "Seconds spent in each phase of the probe; they add up to the whole.");
  const std::pair<const char*, double> phases[] = {{"resolve", result.Phases.Resolve},
                                                   {"connect", result.Phases.Connect},
                                                   {"tls", result.Phases.Tls},
                                                   {"open", result.Phases.Open},
                                                   {"exchange", result.Phases.Exchange}};
  for (const auto& [name, seconds] : phases) {
    page += std::string("ovnet_probe_phase_duration_seconds{phase=\"") + name + "\"} " +
            FormatShortest(seconds) + "\n";
  }
  metric("ovnet_probe_failure", "gauge", "1 for the kind of failure that happened, else 0.");
  // Each kind in the list is written, with 0 for those that did not happen, so that their series
  // exist before the first failure. A kind added to the enum has to be added here to show up.
  for (ProbeFailureKind kind :
       {ProbeFailureKind::Timeout, ProbeFailureKind::Resolve, ProbeFailureKind::Open,
        ProbeFailureKind::Exchange, ProbeFailureKind::ServerError}) {
    page += "ovnet_probe_failure{kind=\"" + std::string(ProbeFailureKindName(kind)) + "\"} " +
            (result.Failure == kind ? "1" : "0") + "\n";
  }
  // Written only for an error the server itself answered; with the other failures there is no
  // number to report, and a 0 could be mistaken for one.
  if (result.Failure == ProbeFailureKind::ServerError) {
    metric("ovnet_probe_server_error_code", "gauge", "The error number the server answered.");
    page += "ovnet_probe_server_error_code " + std::to_string(result.ServerErrorCode) + "\n";
  }
  if (result.CertNotAfter) {
    metric("ovnet_probe_tls_cert_expiry_timestamp_seconds", "gauge",
           "The earliest notAfter of the tunnel's verified certificate chain.");
    page += "ovnet_probe_tls_cert_expiry_timestamp_seconds " +
            std::to_string(*result.CertNotAfter) + "\n";
  }
  return page;
}

// A connection as the exporter's list of idle ones sees it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  // Close a connection that waits for a request, to make room for a new one.
  virtual void Evict() = 0;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One HTTP connection, plain or over TLS: reads requests one at a time and answers each.
template <class Stream>
class HttpConnection : public Connection {
 public:
  // The pack is empty for a plain stream and holds the TLS context for an encrypted one, so a
  // single constructor serves both kinds.
  template <class... Context>
  HttpConnection(tcp::socket socket, Exporter::Impl& exporter, Context&... context)
      : stream_(std::move(socket), context...),
        exporter_(exporter),
        buffer_(exporter.limits.MaxHead) {
    ++exporter_.connections;
  }
  ~HttpConnection() override {
    // The idle list must not keep an entry for a destroyed connection, and idle_ is the only
    // handle for erasing it.
    LeaveIdle();
    if (counted_) --exporter_.connections;
  }

  // Kept out of the constructor because Self needs a shared_ptr that already owns the object;
  // shared_from_this would throw before that.
  void Start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Limits the handshake. A connection is put on the idle list only in Read, so one still
      // shaking hands cannot be evicted and this timeout is what ends a stalled one.
      Lowest().expires_after(exporter_.limits.ReadTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = Self()](beast::error_code ec) {
                                if (ec) return self->Close();
                                self->Read();
                              });
    } else {
      Read();
    }
  }

  // Waits for the next request. It runs once at the start and again after each answer that keeps
  // the connection open; buffer_ is kept between runs because it may already hold the start of the
  // next request.
  void Read() {
    // Added at the back, so the front of the list is the connection that has waited longest. List
    // iterators stay valid while other entries come and go, which lets idle_ be kept for the
    // erasing.
    idle_ = exporter_.idle.insert(exporter_.idle.end(), weak_from_this());
    // A Beast parser serves one message only, so each request gets a new one.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(exporter_.limits.MaxHead));
    // No path served here takes a body, so any body at all makes the read fail with body_limit,
    // which OnRead answers with 413.
    parser_->body_limit(0);
    // The timer has to be set anew before each operation, since it keeps running from where it was
    // last set.
    Lowest().expires_after(exporter_.limits.ReadTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = Self()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  // Called from Accept. The count goes down at once and not when the object is destroyed, because
  // the aborted read still holds it and Accept tests the count right after; clearing counted_
  // stops the destructor from counting it again.
  void Evict() override {
    LeaveIdle();
    Close();
    if (counted_) --exporter_.connections;
    counted_ = false;
  }

 private:
  // Answer a refusal and count it.
  void Refuse(Refusal why, http::status status, unsigned version, bool keepAlive,
              std::string body) {
    // Every Refusal value is a valid index, as refused has one slot for each row of kRefusals.
    ++exporter_.refused[static_cast<size_t>(why)];
    Send(TextResponse(status, version, keepAlive, std::move(body)));
  }

  // Sorts out how the read ended: the peer is gone or the wait is over, the request is refused, or
  // it goes on to Authorize or Handle.
  void OnRead(beast::error_code ec) {
    // Comes first, so that a connection whose request is being answered cannot be picked for
    // eviction.
    LeaveIdle();
    // In these cases there is nobody to answer or nothing was asked, so the connection closes
    // without a reply and without counting a refusal.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      Close();
      return;
    }
    // Clears the mark of the previous request on this connection; otherwise a refusal after a HEAD
    // would go out without its body.
    head_ = false;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      // The request did not parse in full, so its version is not relied on: 11 stands for
      // HTTP/1.1. The connection is not kept, since the place where the next request starts is
      // unknown.
      Refuse(Refusal::HeadTooLarge, http::status::request_header_fields_too_large, 11, false,
             "request line and headers exceed " + std::to_string(exporter_.limits.MaxHead) +
                 " bytes\n");
      return;
    }
    if (ec == http::error::body_limit) {
      Refuse(Refusal::BodyTooLarge, http::status::payload_too_large, 11, false,
             "no body expected\n");
      return;
    }
    if (ec) {
      Refuse(Refusal::BadRequest, http::status::bad_request, 11, false, "malformed request\n");
      return;
    }
    // With no users configured there is no authentication at all.
    if (exporter_.web.Users.empty()) return Handle(parser_->get());
    Authorize(parser_->get());
  }

  // Basic authentication: a pair already verified passes at once; otherwise its bcrypt
  // check runs on a thread of its own, a bounded number at a time.
  void Authorize(const http::request<http::empty_body>& request) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    // Holds the connection and copies of the values, because it is also called later from the
    // posted handler, after Authorize has returned.
    auto unauthorized = [self = Self(), version, keepAlive] {
      ++self->exporter_.refused[static_cast<size_t>(Refusal::Unauthorized)];
      Response response =
          TextResponse(http::status::unauthorized, version, keepAlive, "Unauthorized\n");
      response.set(http::field::www_authenticate, "Basic realm=\"ovnetprobe\"");
      self->Send(std::move(response));
    };
    const auto header = request.find(http::field::authorization);
    std::optional<std::pair<std::string, std::string>> credentials;
    if (header != request.end())
      credentials = BasicCredentials({header->value().data(), header->value().size()});
    if (!credentials) return unauthorized();
    const auto user = exporter_.web.Users.find(credentials->first);
    // An unknown user costs a check all the same, so that timing does not tell users apart.
    const std::string hash = user == exporter_.web.Users.end() ? kDummyHash : user->second;
    // Made with the dummy hash for an unknown user; the cache is then not looked at, because the
    // test below asks for a known user first.
    const std::string key = CredentialKey(credentials->first, credentials->second, hash);
    if (user != exporter_.web.Users.end() && exporter_.verified.count(key) != 0)
      return Handle(request);
    // Tested after the cache, so pairs already verified still pass while the allowed checks are
    // all taken. The limit answers 503 and not 401, as the password has not been judged.
    if (exporter_.authChecks >= kMaxAuthChecks) {
      return Refuse(Refusal::Busy, http::status::service_unavailable, version, keepAlive,
                    "too many password checks at once\n");
    }
    ++exporter_.authChecks;
    // Settled here on the handler's side, so the thread needs only copies and does not look into
    // the user table.
    const bool known = user != exporter_.web.Users.end();
    try {
      std::thread([self = Self(), password = std::move(credentials->second), hash, key, known,
                   unauthorized] {
        // The bcrypt check must stay on the left: with known first, the && would skip it for
        // unknown users and their answer would come back faster.
        const bool ok = CheckBcrypt(password, hash) && known;
        asio::post(self->exporter_.io, [self, ok, key, unauthorized] {
          --self->exporter_.authChecks;
          if (!ok) return unauthorized();
          // Emptying costs no more than a new bcrypt check for each pair still in use.
          if (self->exporter_.verified.size() >= kMaxVerified) self->exporter_.verified.clear();
          self->exporter_.verified.insert(key);
          // The parser still holds this request, because Read, which replaces it, runs only after
          // the answer has been sent.
          self->Handle(self->parser_->get());
        });
      }).detach();
    } catch (const std::system_error&) {
      // The thread did not start, so no handler will lower the count; without this the slot would
      // stay taken for good.
      --exporter_.authChecks;
      Refuse(Refusal::Busy, http::status::service_unavailable, version, keepAlive,
             "cannot check the password\n");
    }
  }

  // Chooses the answer by path and method. Each branch ends in one Send, directly or through
  // Refuse or Probe, and that Send is what leads to the next Read or to the closing.
  void Handle(const http::request<http::empty_body>& request) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    const std::string_view target(request.target().data(), request.target().size());
    const size_t question = target.find('?');
    // Without a "?" question is npos, and substr then takes the whole target as the path.
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    const http::verb method = request.method();
    // A HEAD is answered as its GET, without the body.
    head_ = method == http::verb::head;
    const bool get = method == http::verb::get || head_;
    auto notAllowed = [&](const char* allow) {
      ++exporter_.refused[static_cast<size_t>(Refusal::MethodNotAllowed)];
      Response response = TextResponse(http::status::method_not_allowed, version, keepAlive,
                                       std::string("only ") + allow + " is served here\n");
      response.set(http::field::allow, allow);
      Send(std::move(response));
    };
    // Handled before the general method test below, because it is the one path that takes POST and
    // refuses GET.
    if (path == "/-/reload") {
      if (method != http::verb::post) return notAllowed("POST");
      // Runs within this handler, so other connections wait while the file is read. On failure the
      // text goes to the client with status 500 and the old modules stay in use.
      const std::string failure = exporter_.Reload();
      if (failure.empty()) {
        Send(TextResponse(http::status::ok, version, keepAlive, "configuration reloaded\n"));
      } else {
        Send(TextResponse(
            http::status::internal_server_error, version, keepAlive,
            "failed to reload the configuration: " + Cp1252ToUtf8(OneLine(failure)) + "\n"));
      }
      return;
    }
    if (!get) return notAllowed("GET, HEAD");
    if (path == "/probe") {
      Probe(request, query);
    } else if (path == "/metrics") {
      Send(TextResponse(http::status::ok, version, keepAlive, exporter_.MetricsPage(),
                        kMetricsType));
    } else if (path == "/") {
      Send(TextResponse(http::status::ok, version, keepAlive, exporter_.IndexPage(),
                        "text/html; charset=utf-8"));
    } else if (path == "/logs") {
      Send(TextResponse(http::status::ok, version, keepAlive, exporter_.LogsPage()));
    } else if (path == "/-/healthy") {
      Send(TextResponse(http::status::ok, version, keepAlive, "Healthy\n"));
    } else {
      Send(TextResponse(http::status::not_found, version, keepAlive,
                        "not found; try /probe, /metrics or /\n"));
    }
  }

  // Checks the query, works out the deadline, takes a slot and runs the probe on its own thread.
  // The checks come before the slot is taken, so a bad request never uses one up.
  void Probe(const http::request<http::empty_body>& request, std::string_view query) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    auto refuse = [&](const std::string& reason) {
      Refuse(Refusal::BadRequest, http::status::bad_request, version, keepAlive, reason + "\n");
    };
    std::optional<std::map<std::string, std::string>> params = ParseQuery(query);
    if (!params) return refuse("malformed query string");
    const auto target = params->find("target");
    const auto moduleName = params->find("module");
    if (target == params->end() || target->second.empty())
      return refuse("the target parameter is required (HOST:PORT)");
    if (moduleName == params->end() || moduleName->second.empty())
      return refuse("the module parameter is required");
    std::string host, port;
    if (!ParseProbeTarget(target->second, host, port))
      return refuse(
          "invalid target: give HOST:PORT with a host name, an IPv4 address or a "
          "bracketed IPv6 address");
    // Points into the exporter's module list, which Reload replaces. It is therefore used only
    // before this method returns; the thread gets a finished connection string.
    const ProbeModule* module = FindModule(exporter_.modules, moduleName->second);
    if (module == nullptr) return refuse("unknown module");
    const auto debugParam = params->find("debug");
    // Only the exact text "true" counts; "1" or "True" gives the normal metrics page.
    const bool debug = debugParam != params->end() && debugParam->second == "true";

    // The module's own timeout or the default comes first, and the scraper's timeout can only
    // shorten it. With the default of 10000 ms, a header of "5" gives 5000 - 500 = 4500 ms, while
    // "30" leaves 10000. A header of "0.3" gives -200, which the floor raises to 100.
    std::chrono::milliseconds deadline = kDefaultModuleTimeOut;
    if (std::optional<int64_t> ms = ModuleTimeOut(module->Settings))
      deadline = std::chrono::milliseconds(*ms);
    const auto header = request.find("X-Prometheus-Scrape-Timeout-Seconds");
    if (header != request.end()) {
      const std::string_view value(header->value().data(), header->value().size());
      if (std::optional<double> seconds = ParseSeconds(value)) {
        const auto scrape = std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000));
        deadline = std::min(deadline, scrape - kScrapeMargin);
      }
    }
    deadline = std::max(deadline, kMinDeadline);

    std::shared_ptr<std::atomic<int>> inFlight = exporter_.inFlight;
    // fetch_add answers the count before the addition. With a limit of 5, the fifth probe sees 4
    // and goes on; the sixth sees 5, takes its own step back and is refused.
    if (inFlight->fetch_add(1) >= exporter_.limits.MaxInFlight) {
      inFlight->fetch_sub(1);
      Refuse(Refusal::Busy, http::status::service_unavailable, version, keepAlive,
             "too many probes in flight (" + std::to_string(exporter_.limits.MaxInFlight) + ")\n");
      return;
    }
    ProbeRequest probe;
    probe.ConnectionString = ProbeConnectionString(module->Settings, host, port, deadline.count());
    probe.Deadline = deadline;
    // A shared_ptr runs its deleter even for a null pointer, so this lowers the count when the
    // last copy of Hold is gone. A probe that was given up but is still held by a waiting thread
    // thus keeps its slot.
    probe.Hold = std::shared_ptr<void>(nullptr, [inFlight](void*) { inFlight->fetch_sub(1); });

    std::string targetText = target->second, moduleText = moduleName->second;
    try {
      // The closure holds self, so the connection outlives the probe even if nothing else refers
      // to it. No read is pending on it in the meantime.
      std::thread([self = Self(), probe = std::move(probe), version, keepAlive, debug,
                   targetText = std::move(targetText), moduleText = std::move(moduleText)] {
        ProbeResult result = RunProbe(probe);
        asio::post(self->exporter_.io, [self, result = std::move(result), version, keepAlive, debug,
                                        targetText, moduleText,
                                        connectionString = probe.ConnectionString] {
          // Recorded before the answer is sent, so a client that asks for /metrics after its
          // answer finds the probe counted.
          self->exporter_.Record(targetText, moduleText, result, connectionString);
          if (debug) {
            self->Send(TextResponse(
                http::status::ok, version, keepAlive,
                "Logs for the probe:\n" + Cp1252ToUtf8(ProbeLog(result, connectionString)) +
                    "\nMetrics that would have been returned:\n" + ProbePage(result)));
          } else {
            self->Send(TextResponse(http::status::ok, version, keepAlive, ProbePage(result),
                                    kMetricsType));
          }
        });
      }).detach();
    } catch (const std::system_error&) {
      // The closure was destroyed along with its Hold when the thread failed to start, so the slot
      // is free again without a fetch_sub here.
      Refuse(Refusal::Busy, http::status::service_unavailable, version, keepAlive,
             "cannot start a probe\n");
    }
  }

  // Sends one answer and decides what follows: another Read when the connection is kept alive,
  // Linger when it is not or when the write failed.
  void Send(Response response) {
    // The length stays that of the GET's body.
    if (head_) response.body().clear();
    // async_write returns before the bytes are out, so the message is shared with the handler to
    // keep it alive until then.
    auto shared = std::make_shared<Response>(std::move(response));
    // Read while the response is at hand, as the handler's captures are set up in the same call
    // that starts the write.
    const bool keepAlive = shared->keep_alive();
    Lowest().expires_after(exporter_.limits.ReadTimeout);
    http::async_write(stream_, *shared,
                      [self = Self(), shared, keepAlive](beast::error_code ec, size_t) {
                        if (ec || !keepAlive) {
                          self->Linger();
                          return;
                        }
                        self->Read();
                      });
  }

  // Stop sending and read what the client still sends for a moment before closing, so
  // that an answer to a request cut short is not lost to a reset.
  void Linger() {
    beast::error_code ignored;
    // Closes only the sending side, which tells the client that the answer is complete while its
    // remaining bytes can still be read.
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (lingered_ >= kLingerBytes) return Close();
    // Renewed for each read, so a silent client is dropped after a second and a busy one when the
    // byte limit is reached.
    Lowest().expires_after(kLingerTime);
    Lowest().async_read_some(asio::buffer(discard_),
                             [self = Self()](beast::error_code ec, size_t n) {
                               self->lingered_ += n;
                               // The end of the client's stream arrives here as an error too, and
                               // so does the timeout; all of them finish with Close.
                               if (ec) return self->Close();
                               self->Linger();
                             });
  }

  void LeaveIdle() {
    // Clearing idle_ afterwards makes a second call harmless, which matters because Evict, OnRead
    // and the destructor can each call this for the same wait.
    if (idle_) exporter_.idle.erase(*idle_);
    idle_.reset();
  }

  // Operations still pending on the stream end with an error, and their handlers then drop their
  // hold on the connection. Errors of the shutdown are ignored, since the peer may be gone
  // already.
  void Close() {
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close();
  }

  std::shared_ptr<HttpConnection> Self() {
    return std::static_pointer_cast<HttpConnection>(shared_from_this());
  }
  // The TCP layer under either kind of stream. Timeouts, shutdown and close belong to it, so the
  // same code works with and without TLS.
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  Stream stream_;
  Exporter::Impl& exporter_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  // This connection's place in the exporter's idle list; set exactly while it waits for a request.
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> idle_;
  bool counted_ = true;  // still in the exporter's count of connections
  std::array<char, 4096> discard_{};
  // Bytes discarded in Linger so far, added up over its rounds and compared with kLingerBytes.
  size_t lingered_ = 0;
  bool head_ = false;  // the request being answered is a HEAD
};

}  // namespace

// Takes one connection and then calls itself for the next. An aborted wait ends the chain, while
// other errors only skip the connection at hand.
void Exporter::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // With a limit of 2 and both taken, evicting an idle one brings the count to 1, so the test
      // below lets the new connection in. If neither is idle the count stays at 2 and the new
      // socket is closed.
      if (connections >= limits.MaxConnections && !idle.empty()) {
        if (std::shared_ptr<Connection> oldest = idle.front().lock()) {
          oldest->Evict();
        } else {
          // The entry's connection no longer exists, so there is nothing to close and only the
          // entry is removed.
          idle.pop_front();
        }
      }
      if (connections >= limits.MaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        if (tls) {
          // The new object is kept alive by the handler that Start sets up, since no list holds a
          // strong pointer to it.
          std::make_shared<HttpConnection<TlsStream>>(std::move(socket), *this, *tls)->Start();
        } else {
          std::make_shared<HttpConnection<beast::tcp_stream>>(std::move(socket), *this)->Start();
        }
      }
    }
    Accept();
  });
}

// A wait delivers one signal only, so SIGHUP starts the next wait after reloading. SIGINT and
// SIGTERM do not, as they end the run.
void Exporter::Impl::WaitForSignal() {
  signals->async_wait([this](beast::error_code ec, int signal) {
    if (ec) return;
    if (signal == SIGHUP) {
      (void)Reload();
      WaitForSignal();
      return;
    }
    Log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    io.stop();
  });
}

// Serves both SIGHUP and the /-/reload path. It reads the probe modules only; users and TLS stay
// as UseWebConfig set them.
std::string Exporter::Impl::Reload() {
  try {
    // When the load throws, the assignment does not happen, so the modules in use stay whole.
    modules = LoadProbeConfig(configPath);
    reloadOk = true;
    reloadSuccessTime = UnixNow();
    Log("reloaded " + configPath + ": " + std::to_string(modules.size()) + " modules");
    return "";
  } catch (const std::exception& e) {
    reloadOk = false;
    Log("reload failed, keeping the old modules: " + LogText(e.what()));
    return e.what();
  }
}

// Enters one finished probe in the counters, the histogram, the log and the list of recent probes.
void Exporter::Impl::Record(const std::string& target, const std::string& module,
                            const ProbeResult& result, const std::string& connectionString) {
  const std::string outcome = result.Success() ? "success" : "failure";
  ++probesTotal[{module, outcome}];
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    // A duration of 0.03 s raises the buckets from 0.05 up to 10, eight of the thirteen. One of 12
    // s raises none and shows only in durationCount, which is printed as the "+Inf" bucket.
    if (result.Duration <= kBuckets[i]) ++bucketCounts[i];
  }
  ++durationCount;
  durationSum += result.Duration;
  RecentProbe entry{UtcTimestamp(), target,          module,
                    outcome,        result.Duration, ProbeLog(result, connectionString)};
  std::string line = "probe target=" + LogValue(target) + " module=" + LogValue(module) +
                     " result=" + outcome + " duration=" + FormatFixed(result.Duration, 6);
  if (!result.Success()) {
    // The page entry carries the kind in brackets, such as "failure (timeout)" if that is the
    // kind's name, while the counter above keeps the plain outcome so that its label has just two
    // values.
    entry.Result += " (" + std::string(ProbeFailureKindName(result.Failure)) + ")";
    line += " failure=" + std::string(ProbeFailureKindName(result.Failure));
    if (result.Failure == ProbeFailureKind::ServerError)
      line += " code=" + std::to_string(result.ServerErrorCode);
    line += " message=" + LogQuoted(result.Message);
  }
  Log(line);
  recent.push_front(std::move(entry));
  // One entry goes in per call, so dropping one is enough to hold the limit.
  if (recent.size() > kRecentProbes) recent.pop_back();
}

// The exporter's own metrics, followed by those of the process. Results of a single probe are not
// here; ProbePage gives them to whoever asked for the probe.
std::string Exporter::Impl::MetricsPage() const {
  std::string page =
      "# HELP ovnet_probe_exporter_probes_total Probes answered, by module and result.\n"
      "# TYPE ovnet_probe_exporter_probes_total counter\n";
  for (const auto& [key, count] : probesTotal) {
    // Module names are held in the internal encoding, so they are converted to UTF-8 first and
    // then escaped for the label.
    page += "ovnet_probe_exporter_probes_total{module=\"" + LabelValue(Cp1252ToUtf8(key.first)) +
            "\",result=\"" + key.second + "\"} " + std::to_string(count) + "\n";
  }
  page +=
      "# HELP ovnet_probe_exporter_probe_duration_seconds How long probes took.\n"
      "# TYPE ovnet_probe_exporter_probe_duration_seconds histogram\n";
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    page += "ovnet_probe_exporter_probe_duration_seconds_bucket{le=\"" +
            FormatShortest(kBuckets[i]) + "\"} " + std::to_string(bucketCounts[i]) + "\n";
  }
  page += "ovnet_probe_exporter_probe_duration_seconds_bucket{le=\"+Inf\"} " +
          std::to_string(durationCount) + "\n";
  page += "ovnet_probe_exporter_probe_duration_seconds_sum " + FormatShortest(durationSum) + "\n";
  page +=
      "ovnet_probe_exporter_probe_duration_seconds_count " + std::to_string(durationCount) + "\n";
  page +=
      "# HELP ovnet_probe_exporter_in_flight Probes under way, counting given-up probes whose "
      "thread still waits.\n"
      "# TYPE ovnet_probe_exporter_in_flight gauge\n"
      "ovnet_probe_exporter_in_flight " +
      std::to_string(inFlight->load()) + "\n";
  page +=
      "# HELP ovnet_probe_exporter_build_info The exporter's version.\n"
      "# TYPE ovnet_probe_exporter_build_info gauge\n"
      "ovnet_probe_exporter_build_info{version=\"" OVNET_VERSION "\"} 1\n";
  page +=
      "# HELP ovnet_probe_exporter_requests_refused_total Requests refused, by status code and "
      "reason.\n"
      "# TYPE ovnet_probe_exporter_requests_refused_total counter\n";
  // Reasons not yet seen are printed with 0, so the series exist from the first scrape on.
  for (size_t i = 0; i < std::size(kRefusals); ++i) {
    page += std::string("ovnet_probe_exporter_requests_refused_total{code=\"") + kRefusals[i].Code +
            "\",reason=\"" + kRefusals[i].Reason + "\"} " + std::to_string(refused[i]) + "\n";
  }
  page +=
      "# HELP ovnet_probe_exporter_config_last_reload_successful Whether the last reading of the "
      "configuration file succeeded.\n"
      "# TYPE ovnet_probe_exporter_config_last_reload_successful gauge\n"
      "ovnet_probe_exporter_config_last_reload_successful " +
      std::string(reloadOk ? "1" : "0") +
      "\n"
      "# HELP ovnet_probe_exporter_config_last_reload_success_timestamp_seconds When the "
      "configuration file was last read successfully.\n"
      "# TYPE ovnet_probe_exporter_config_last_reload_success_timestamp_seconds gauge\n"
      "ovnet_probe_exporter_config_last_reload_success_timestamp_seconds " +
      FormatFixed(reloadSuccessTime, 3) + "\n";
  return page + ProcessMetrics();
}

std::string Exporter::Impl::LogsPage() const {
  std::string page;
  for (const RecentProbe& probe : recent) {
    page += probe.Time + " target=" + LogValue(probe.Target) + " module=" + LogValue(probe.Module) +
            " result=" + LogValue(probe.Result) + "\n";
    std::istringstream lines(Cp1252ToUtf8(probe.Log));
    // The two blanks set the lines of a probe's log apart from the head line above them, which
    // starts with a time.
    for (std::string line; std::getline(lines, line);) page += "  " + line + "\n";
  }
  return page;
}

std::string Exporter::Impl::IndexPage() const {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>ovnetprobe</title></head>\n"
      "<body><h1>ovnetprobe</h1>\n<p><a "
      "href=\"/metrics\">Metrics</a> <a href=\"/logs\">Logs of the latest probes</a></p>\n"
      "<h2>Modules</h2>\n<ul>\n";
  for (const ProbeModule& module : modules) {
    const std::string* provider = module.Settings.Get("Provider");
    // Names come from the configuration and targets from requests, so they are converted to UTF-8
    // and escaped before they enter the page. A module that sets no provider is shown as "tcp/ip".
    page += "<li>" + Html(Cp1252ToUtf8(module.Name)) + " (" +
            Html(Cp1252ToUtf8(provider ? *provider : "tcp/ip")) + ")</li>\n";
  }
  page +=
      "</ul>\n<h2>Latest probes</h2>\n<table>\n"
      "<tr><th>Time</th><th>Target</th><th>Module</th><th>Result</th><th>Duration (s)</th></tr>\n";
  for (const RecentProbe& probe : recent) {
    page += "<tr><td>" + Html(probe.Time) + "</td><td>" + Html(Cp1252ToUtf8(probe.Target)) +
            "</td><td>" + Html(Cp1252ToUtf8(probe.Module)) + "</td><td>" + Html(probe.Result) +
            "</td><td>" + FormatFixed(probe.Duration, 6) + "</td></tr>\n";
  }
  page += "</table>\n</body></html>\n";
  return page;
}

Exporter::Exporter(std::string configPath, std::vector<ProbeModule> modules, ExporterLimits limits)
    : impl_(std::make_unique<Impl>(std::move(configPath), std::move(modules), limits)) {}

// Defined here, where Impl is a complete type; the unique_ptr cannot delete it from a place that
// sees only the declaration.
Exporter::~Exporter() = default;

// Opens the listening socket and answers its port. Connections are accepted only once Run is
// called.
uint16_t Exporter::Listen(const std::string& address) {
  const size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (colon == std::string::npos || port.empty())
    throw std::runtime_error("--listen needs [ADDRESS]:PORT, not '" + address + "'");
  boost::system::error_code ec;
  tcp::acceptor& acceptor = impl_->acceptor;
  // Each step runs only if those before it succeeded, and ec tells the caller the result. A failed
  // attempt closes the acceptor, so that a second call can open it again with another protocol.
  auto bind = [&](const tcp::endpoint& endpoint, bool dualStack) {
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
    // Has to be set before bind; it lets IPv4 clients reach the IPv6 socket, which the system may
    // otherwise limit to IPv6.
    if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec && acceptor.is_open()) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
  };
  if (host.empty()) {
    // Every address, as exporters listen: IPv6 and IPv4 on one socket, else IPv4 alone.
    uint16_t number = 0;
    for (char c : port) {
      // Tests before multiplying, because a uint16_t would wrap around. From 6553 a "5" gives
      // 65535, the highest port, and a "6" is refused.
      if (c < '0' || c > '9' || number > 6553 || (number == 6553 && c > '5'))
        throw std::runtime_error("--listen needs [ADDRESS]:PORT, not '" + address + "'");
      number = static_cast<uint16_t>(number * 10 + (c - '0'));
    }
    bind(tcp::endpoint(tcp::v6(), number), true);
    if (ec) bind(tcp::endpoint(tcp::v4(), number), false);
  } else {
    tcp::resolver resolver(impl_->io);
    auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty())
      throw std::runtime_error("cannot listen on " + address + ": " + ec.message());
    // A name can resolve to several addresses; the first one is used and the rest are not tried.
    bind(*endpoints.begin(), false);
  }
  if (ec) throw std::runtime_error("cannot listen on " + address + ": " + ec.message());
  // Asked from the socket and not taken from the text, so port 0 gives the port that the system
  // picked.
  return acceptor.local_endpoint().port();
}

// Builds the TLS context completely before storing anything: a file that fails to load throws and
// leaves the exporter's tls and web as they were.
void Exporter::UseWebConfig(WebConfig web) {
  if (web.Tls) {
    const WebTlsConfig& t = *web.Tls;
    asio::ssl::context context(asio::ssl::context::tls_server);
    // With these versions switched off, TLS 1.2 is the lowest that a client can agree on.
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
    // Runs one loading step and turns its error into an exception that names the setting and the
    // file, which OpenSSL's own message may not do.
    auto load = [](const char* what, const std::string& file, auto&& step) {
      boost::system::error_code ec;
      step(ec);
      if (ec) throw std::runtime_error(std::string(what) + " " + file + ": " + ec.message());
    };
    load("cert_file", t.CertFile,
         [&](auto& ec) { context.use_certificate_chain_file(t.CertFile, ec); });
    load("key_file", t.KeyFile,
         [&](auto& ec) { context.use_private_key_file(t.KeyFile, asio::ssl::context::pem, ec); });
    if (!t.ClientCaFile.empty())
      load("client_ca_file", t.ClientCaFile,
           [&](auto& ec) { context.load_verify_file(t.ClientCaFile, ec); });
    // Request and RequireAny take any certificate, verified or not; the Verify kinds check it.
    const bool any =
        t.ClientAuthType == "RequestClientCert" || t.ClientAuthType == "RequireAnyClientCert";
    const bool required = t.ClientAuthType == "RequireAnyClientCert" ||
                          t.ClientAuthType == "RequireAndVerifyClientCert";
    if (t.ClientAuthType != "NoClientCert") {
      // Asking for a certificate alone lets a client without one pass; the added flag makes the
      // handshake fail in that case.
      context.set_verify_mode(asio::ssl::verify_peer |
                              (required ? asio::ssl::verify_fail_if_no_peer_cert : 0));
      // Replaces the verdict on the chain with "accepted", so the certificate is asked for but not
      // judged.
      if (any) context.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    }
    impl_->tls.emplace(std::move(context));
  }
  impl_->web = std::move(web);
}

// Starts the watch for the signals; the handler itself runs inside Run. SIGHUP would end the
// process by default, so without this call a reload by signal is not possible.
void Exporter::HandleSignals() {
  impl_->signals.emplace(impl_->io, SIGINT, SIGTERM, SIGHUP);
  impl_->WaitForSignal();
}

// Blocks in the calling thread. The pending accept keeps the io_context busy, so this returns when
// it is stopped and not for want of connections.
void Exporter::Run() {
  impl_->Accept();
  impl_->io.run();
}

void Exporter::Stop() {
  // Ends Run without draining the handlers still queued, so answers not yet sent are dropped.
  impl_->io.stop();
}

// The whole life of the exporter, answering the exit code: 0 after a stop by signal, 1 when a
// configuration cannot be used or the address cannot be listened on.
int RunExporter(const std::string& listen, const std::string& configPath,
                const std::optional<std::string>& webConfigPath) {
  try {
    Exporter exporter(configPath, LoadProbeConfig(configPath));
    // Done before Listen, so a bad certificate or user file ends the start before a port is
    // opened.
    if (webConfigPath) exporter.UseWebConfig(LoadWebConfig(*webConfigPath));
    exporter.HandleSignals();
    const uint16_t port = exporter.Listen(listen);
    const size_t colon = listen.rfind(':');
    // Shows the port in use and not the one asked for: with ":0" the line names the port the
    // system chose.
    Log("ovnetprobe " OVNET_VERSION " listening on " + listen.substr(0, colon) + ":" +
        std::to_string(port));
    exporter.Run();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovnetprobe: %s\n", LogText(e.what()).c_str());
    return 1;
  }
}

}  // namespace ovnet
