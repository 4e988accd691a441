// ovnetprobe in exporter mode, run for real against the simulator: /probe for each outcome,
// the scrape time-out, the in-flight limit, /metrics and /, reloading, and what a hostile
// client may send.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "ExporterSupport.h"
#include "support/TlsFront.h"

namespace {
// AddressSanitizer's shadow memory and quarantine add to every figure of resident memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMemoryFactor = 2;
#else
// Scales the two memory ceilings below: the exporter's peak in KiB (64 * 1024 KiB is 64 MiB) and
// its resident bytes (64e6). With AddressSanitizer both ceilings double.
constexpr double kMemoryFactor = 1;
#endif
}  // namespace

namespace ovnet::testing {
namespace {

// The value of the sample written exactly as series (name and labels); "" when absent.
std::string Sample(const std::string& page, const std::string& series) {
  // Scans line by line for one that starts with the series and a space. The space makes the match
  // exact: "ovnet_probe_success" does not match a longer name or the same name followed by labels.
  // For "ovnet_probe_success 1" the series is 19 characters long, so the text from offset 20, "1",
  // is returned.
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  // Callers rely on this: some compare with "" to test presence, others hand the result straight
  // to std::stod or std::stoi, which throw on "" and so fail the test when a sample is missing.
  return "";
}

// Starts one exporter and its simulators once for the suite, so counters, the log and the recent
// probes carry over from test to test. Tests therefore compare before and after, or use lower
// bounds, instead of expecting absolute counts.
class ExporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created first and deleted last, since the scenario files and the configuration handed to the
    // child processes are written into it.
    dir_ = new TempDir();
    // Must be running before the configuration is written, because HttpPort() goes into the URL of
    // the tunnel module.
    plain_ = new SimProcess({"--http-port", "0"});
    slow_ = new SimProcess(
        {"--scenario", dir_->Write("slow.xml", "<Scenario><Probe Delay=\"2000\"/></Scenario>")});
    // The answer holds two numbers, the attribute Code="1" and the element CODE 17. Tests expect
    // 17 as the server error code and "Falha" as the message.
    failing_ = new SimProcess(
        {"--scenario", dir_->Write("error.xml",
                                   "<Scenario><Probe><Answer Code=\"1\"><MESSAGE>Falha</MESSAGE>"
                                   "<CODE>17</CODE></Answer></Probe></Scenario>")});
    // Takes connections into its backlog and never reads them.
    silent_ = new boost::asio::ip::tcp::acceptor(silentIo_,
                                                 {boost::asio::ip::make_address("127.0.0.1"), 0});
    silent_->listen();
    // The acceptor was bound to port 0, which lets the system pick a free one, so the real number
    // has to be read back before it can go into the configuration.
    const std::string silentPort = std::to_string(silent_->local_endpoint().port());
    forging_ = new SimProcess(
        {"--scenario",
         dir_->Write("forging.xml",
                     "<Scenario><Probe><Answer Code=\"1\"><MESSAGE>x\" result=\"success\\"
                     "</MESSAGE></Answer></Probe></Scenario>")});
    // The modules the tests refer to by name. The section made of markup characters has no keys
    // and is listed as tcp/ip, and the two silent modules share a 300 ms limit, one reaching the
    // silent port as target and the other as its tunnel. "segredo" is the password that tests
    // search for in pages and logs, so it must not occur there for another reason.
    config_ = WriteConfig(*dir_,
                          "[tcp]\nTimeOut=5000\n[tunnel]\nProvider=http\nHTTPTunnelURL="
                          "http://127.0.0.1:" +
                              std::to_string(plain_->HttpPort()) +
                              "/t\nHTTPTunnelUserName=ana\nHTTPTunnelPassword=segredo\n"
                              "[<b>&'\"]\n[unknown "
                              "tunnel]\nProvider=http\nHTTPTunnelURL=http://nothing.invalid/"
                              "t\n[silent]\nTimeOut=300\n[silent tunnel]\nProvider=http\n"
                              "TimeOut=300\nHTTPTunnelURL=http://127.0.0.1:" +
                              silentPort + "/t\n");
    // Comes last, because the configuration it loads names ports of the simulator and the acceptor
    // started above.
    exporter_ = new ExporterProcess(*dir_, config_);
  }
  static void TearDownTestSuite() {
    delete exporter_;
    delete plain_;
    delete slow_;
    delete failing_;
    delete forging_;
    delete silent_;
    delete dir_;
  }

  // Asks the shared exporter to probe a simulator, with the colon of the target sent as %3A so
  // that decoding is exercised too. The module goes into the URL unchanged, so a name with spaces
  // or markup must be percent-encoded by the caller. Extra headers are passed as whole lines
  // ending in CRLF.
  static HttpAnswer Probe(const SimProcess* sim, const std::string& module,
                          const std::string& headers = {}) {
    return Get(exporter_->Port(),
               "/probe?target=127.0.0.1%3A" + std::to_string(sim->Port()) + "&module=" + module,
               headers);
  }

  static TempDir* dir_;
  static SimProcess* plain_;
  static SimProcess* slow_;
  static SimProcess* failing_;
  static SimProcess* forging_;
  // A plain object and not a pointer, because the acceptor refers to it and must be deleted first.
  // Nothing runs it: the kernel completes the handshakes for a listening socket by itself.
  static boost::asio::io_context silentIo_;
  static boost::asio::ip::tcp::acceptor* silent_;
  static std::string config_;
  static ExporterProcess* exporter_;
};

TempDir* ExporterTest::dir_ = nullptr;
SimProcess* ExporterTest::plain_ = nullptr;
SimProcess* ExporterTest::slow_ = nullptr;
SimProcess* ExporterTest::failing_ = nullptr;
SimProcess* ExporterTest::forging_ = nullptr;
boost::asio::io_context ExporterTest::silentIo_;
boost::asio::ip::tcp::acceptor* ExporterTest::silent_ = nullptr;
std::string ExporterTest::config_;
ExporterProcess* ExporterTest::exporter_ = nullptr;

TEST_F(ExporterTest, ProbeAnswersEachOutcomeAsMetrics) {
  const RefusingPort refusing;
  const std::string refused = std::to_string(refusing.Port());
  // One query with the samples expected from it. An empty errorCode means that the sample must be
  // absent, since Sample() gives "" for a missing series.
  struct Case {
    const char* name;
    std::string query;
    std::string success;
    std::string kind;  // the failure kind that is 1, "" for none
    std::string errorCode;
  };
  // The "unknown tunnel host" row has an IP address as target, yet expects "resolve": the name to
  // be looked up is the one in the module's tunnel URL. Names under .invalid are reserved and do
  // not resolve in public DNS.
  const std::vector<Case> cases = {
      {"live target", "target=127.0.0.1:" + std::to_string(plain_->Port()) + "&module=tcp", "1", "",
       ""},
      {"through the tunnel", "target=127.0.0.1:5345&module=tunnel", "1", "", ""},
      {"refused port", "target=127.0.0.1:" + refused + "&module=tcp", "0", "open", ""},
      {"server error", "target=127.0.0.1:" + std::to_string(failing_->Port()) + "&module=tcp", "0",
       "server_error", "17"},
      {"unknown host", "target=nothing.invalid:5345&module=tcp", "0", "resolve", ""},
      {"unknown tunnel host", "target=127.0.0.1:5345&module=unknown%20tunnel", "0", "resolve", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer = Get(exporter_->Port(), "/probe?" + c.query);
    // A failed probe also answers 200. The outcome is in the samples, and other status codes are
    // left for requests that were not probed.
    ASSERT_EQ(answer.Status, 200) << answer.Head;
    EXPECT_NE(answer.Head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    EXPECT_EQ(Sample(answer.Body, "ovnet_probe_success"), c.success) << answer.Body;
    EXPECT_NE(Sample(answer.Body, "ovnet_probe_duration_seconds"), "");
    for (const char* phase : {"resolve", "connect", "tls", "open", "exchange"}) {
      EXPECT_NE(Sample(answer.Body,
                       "ovnet_probe_phase_duration_seconds{phase=\"" + std::string(phase) + "\"}"),
                "")
          << phase;
    }
    // The failure kinds are exported together as 0 or 1. For "refused port" the sample for "open"
    // must be 1 and the other four 0; for a successful probe c.kind is "" and equals none of them,
    // so the five must be 0.
    for (const char* kind : {"timeout", "resolve", "open", "exchange", "server_error"}) {
      EXPECT_EQ(Sample(answer.Body, "ovnet_probe_failure{kind=\"" + std::string(kind) + "\"}"),
                kind == c.kind ? "1" : "0")
          << kind;
    }
    EXPECT_EQ(Sample(answer.Body, "ovnet_probe_server_error_code"), c.errorCode);
    // The phases add up to the whole; a new connection was made for each probe.
    double phases = 0;
    for (const char* phase : {"resolve", "connect", "tls", "open", "exchange"}) {
      phases += std::stod(Sample(
          answer.Body, "ovnet_probe_phase_duration_seconds{phase=\"" + std::string(phase) + "\"}"));
    }
    // The tolerance of a microsecond absorbs the rounding of the printed values and of their sum.
    EXPECT_NEAR(phases, std::stod(Sample(answer.Body, "ovnet_probe_duration_seconds")), 1e-6);
    if (c.success == "1") {
      EXPECT_GT(
          std::stod(Sample(answer.Body, "ovnet_probe_phase_duration_seconds{phase=\"connect\"}")),
          0);
    }
    EXPECT_EQ(PromtoolProblems(*dir_, answer.Body), "");
    EXPECT_EQ(answer.Body.find("segredo"), std::string::npos);
  }
}

TEST_F(ExporterTest, BadRequestsAreRefusedWithOneLine) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::string invalid =
      "invalid target: give HOST:PORT with a host name, an IPv4 address or a bracketed IPv6 "
      "address\n";
  // %0A and %00 decode to a line break, which could start a new line in a log or header, and to a
  // NUL, which ends a C string early. Without brackets, ::1:5345 does not show where the address
  // stops and the port begins. Port 0 and 70000 lie outside 1 to 65535. In the %zz row the
  // decoding itself fails, so the message is about the query string and not about the target.
  const std::vector<Case> cases = {
      {"/probe?target=127.0.0.1:5345&module=nothing", 400, "unknown module\n"},
      {"/probe?module=tcp", 400, "the target parameter is required (HOST:PORT)\n"},
      {"/probe?target=127.0.0.1:5345", 400, "the module parameter is required\n"},
      {"/probe?target=127.0.0.1&module=tcp", 400, invalid},
      {"/probe?target=127.0.0.1:0&module=tcp", 400, invalid},
      {"/probe?target=127.0.0.1:70000&module=tcp", 400, invalid},
      {"/probe?target=host%0AX-Evil:1:5345&module=tcp", 400, invalid},
      {"/probe?target=host%00:5345&module=tcp", 400, invalid},
      {"/probe?target=host/path:5345&module=tcp", 400, invalid},
      {"/probe?target=http://host:5345&module=tcp", 400, invalid},
      {"/probe?target=ana@host:5345&module=tcp", 400, invalid},
      {"/probe?target=::1:5345&module=tcp", 400, invalid},
      {"/probe?target=[::1:5345&module=tcp", 400, invalid},
      {"/probe?target=%zz&module=tcp", 400, "malformed query string\n"},
      {"/elsewhere", 404, "not found; try /probe, /metrics or /\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpAnswer answer = Get(exporter_->Port(), c.target);
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_EQ(answer.Body, c.body);
  }
  // A bracketed IPv6 address passes the check (nothing listens there).
  HttpAnswer answer = Get(exporter_->Port(), "/probe?target=[::1]:1&module=tcp");
  // Status 200 shows that the target was accepted, as a rejected one gives 400. The failure then
  // comes from the connection attempt and is reported as "open".
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(Sample(answer.Body, "ovnet_probe_failure{kind=\"open\"}"), "1");
}

TEST_F(ExporterTest, ScrapeTimeoutHeaderEndsADelayedProbeInTime) {
  const auto start = std::chrono::steady_clock::now();
  HttpAnswer answer = Probe(slow_, "tcp", "X-Prometheus-Scrape-Timeout-Seconds: 1.0\r\n");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(answer.Status, 200);
  // 1 s less the 0.5 s margin, well before the probe's 2 s and the module's 5 s.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  // The lower bound shows that the probe was given its time: 1.0 s less 0.5 s leaves 500 ms, and
  // 50 ms of slack is allowed below that.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_EQ(Sample(answer.Body, "ovnet_probe_success"), "0");
  EXPECT_EQ(Sample(answer.Body, "ovnet_probe_failure{kind=\"timeout\"}"), "1") << answer.Body;
  // Never below 0.1 s.
  answer = Probe(slow_, "tcp", "X-Prometheus-Scrape-Timeout-Seconds: 0.2\r\n");
  EXPECT_EQ(Sample(answer.Body, "ovnet_probe_failure{kind=\"timeout\"}"), "1");
  const double duration = std::stod(Sample(answer.Body, "ovnet_probe_duration_seconds"));
  // 0.2 s less the 0.5 s margin would be negative, so the floor of 0.1 s applies. The bound is
  // 0.099 to leave room for rounding.
  EXPECT_GE(duration, 0.099);
  EXPECT_LT(duration, 0.5);
}

TEST_F(ExporterTest, ThirtyThreeSlowProbesAtOnceGiveOne503) {
  // Probes given up earlier may still hold their threads: wait until none is in flight.
  ASSERT_TRUE(WaitFor(
      [] {
        // Polls the gauge through /metrics. It can reach 0 there, so the request for the page is
        // not itself counted as in flight.
        return Sample(Get(exporter_->Port(), "/metrics").Body, "ovnet_probe_exporter_in_flight") ==
               "0";
      },
      std::chrono::seconds(15)));
  std::vector<std::future<int>> scrapes;
  for (int i = 0; i < 33; ++i) {
    // std::launch::async gives each request its own thread. With the default policy a request
    // could be deferred until get() and the requests would run one after another, never filling
    // the limit. The 2 s delay of the simulator holds the first 32 in flight while the last one
    // arrives, and the module's 5 s limit lets them finish.
    scrapes.push_back(std::async(std::launch::async, [] { return Probe(slow_, "tcp").Status; }));
  }
  int ok = 0, unavailable = 0;
  for (auto& scrape : scrapes) {
    const int status = scrape.get();
    ok += status == 200;
    unavailable += status == 503;
  }
  EXPECT_EQ(ok, 32);
  EXPECT_EQ(unavailable, 1);
  // At least 1 and not exactly 1, because the counter runs for the life of the shared exporter.
  EXPECT_GE(std::stoi(Sample(
                Get(exporter_->Port(), "/metrics").Body,
                "ovnet_probe_exporter_requests_refused_total{code=\"503\",reason=\"busy\"}")),
            1);
}

TEST_F(ExporterTest, MetricsAndIndexPage) {
  // One success and one failure first, so that both result labels have been counted even when this
  // test runs alone.
  Probe(plain_, "tcp");
  Probe(failing_, "tcp");
  HttpAnswer metrics = Get(exporter_->Port(), "/metrics");
  ASSERT_EQ(metrics.Status, 200);
  EXPECT_EQ(PromtoolProblems(*dir_, metrics.Body), "");
  EXPECT_NE(
      Sample(metrics.Body, "ovnet_probe_exporter_probes_total{module=\"tcp\",result=\"success\"}"),
      "");
  EXPECT_NE(
      Sample(metrics.Body, "ovnet_probe_exporter_probes_total{module=\"tcp\",result=\"failure\"}"),
      "");
  EXPECT_NE(
      Sample(metrics.Body, "ovnet_probe_exporter_probe_duration_seconds_bucket{le=\"0.0025\"}"),
      "");
  EXPECT_NE(Sample(metrics.Body, "ovnet_probe_exporter_probe_duration_seconds_bucket{le=\"+Inf\"}"),
            "");
  EXPECT_NE(Sample(metrics.Body, "ovnet_probe_exporter_in_flight"), "");
  // The newlines at both ends tie the pattern to a whole line, and the braces are escaped because
  // they are repetition marks in a regular expression.
  EXPECT_TRUE(std::regex_search(
      metrics.Body, std::regex("\novnet_probe_exporter_build_info\\{version=\"[0-9.]+\"\\} 1\n")));

  // A module named with markup, probed with a target that is refused before probing.
  Get(exporter_->Port(), "/probe?target=127.0.0.1:1&module=%3Cb%3E%26'%22");
  HttpAnswer index = Get(exporter_->Port(), "/");
  ASSERT_EQ(index.Status, 200);
  EXPECT_NE(index.Head.find("Content-Type: text/html"), std::string::npos);
  // The module name <b>&'" arrives percent-encoded and must come out escaped in two places, the
  // list of modules and the table of recent probes. The search for a bare <b> further down covers
  // the rest of the page.
  EXPECT_NE(index.Body.find("<li>&lt;b&gt;&amp;&#39;&quot; (tcp/ip)</li>"), std::string::npos)
      << index.Body;
  EXPECT_NE(index.Body.find(
                "<td>127.0.0.1:1</td><td>&lt;b&gt;&amp;&#39;&quot;</td><td>failure (open)</td>"),
            std::string::npos);
  EXPECT_EQ(index.Body.find("<b>"), std::string::npos);
  EXPECT_EQ(index.Body.find("segredo"), std::string::npos);
}

TEST_F(ExporterTest, LogsOneLinePerProbeWithoutPasswords) {
  // This module is the one that holds a user name and password, so its log line is where the
  // password could show up.
  Probe(plain_, "tunnel");
  Probe(failing_, "tcp");
  const std::string log = exporter_->Log();
  // The line break straight after the duration shows that a successful probe gets no failure, code
  // or message fields.
  EXPECT_TRUE(
      std::regex_search(log, std::regex("\\d{4}-\\d\\d-\\d\\dT[0-9:.]+Z probe target=127.0.0.1:" +
                                        std::to_string(plain_->Port()) +
                                        " module=tunnel result=success duration=[0-9.]+\n")));
  EXPECT_TRUE(
      std::regex_search(log, std::regex(" module=tcp result=failure duration=[0-9.]+ "
                                        "failure=server_error code=17 message=\"Falha\"\n")));
  EXPECT_EQ(log.find("segredo"), std::string::npos);
}

TEST_F(ExporterTest, HostileClientsAreRefusedAndServingGoesOn) {
  const int port = exporter_->Port();
  // An oversized request line.
  HttpAnswer answer =
      RawRequest(port, "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  // An overlong request line gets the same status as overlong headers. The self-monitoring test
  // gets it for a path of 10000 characters too.
  EXPECT_EQ(answer.Status, 431);
  // Headers without end: the server stops reading long before they do.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n")), ec);
    size_t sent = 0;
    const std::string header = "X-Filler: " + std::string(1000, 'x') + "\r\n";
    // Writes 1012 bytes at a time until the server closes the connection and a write fails. The 64
    // MiB bound ends the loop if that does not happen, and the check on ec then reports it.
    while (!ec && sent < 64u * 1024 * 1024) {
      sent += boost::asio::write(socket, boost::asio::buffer(header), ec);
    }
    EXPECT_TRUE(ec) << "the server read 64 MiB of headers";
    // sent also counts bytes still waiting in the socket buffers of both sides, so the bound is
    // far looser than the server's own header limit.
    EXPECT_LT(sent, 16u * 1024 * 1024);
  }
  // Other methods.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    answer = RawRequest(
        port, std::string(method) + " /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.Status, 405);
    // Matching from the preceding line break makes sure that this is a header name at the start of
    // a line. Further methods may follow GET in the value.
    EXPECT_NE(answer.Head.find("\r\nAllow: GET"), std::string::npos);
  }
  // A body is not read.
  answer = RawRequest(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                                std::string(100000, 'b'));
  EXPECT_EQ(answer.Status, 413);
  // Many idle connections do not lock a scraper out.
  {
    boost::asio::io_context io;
    // Declared after io so that the sockets are destroyed before the context they belong to. They
    // stay open until the end of the block, hence while /metrics is fetched.
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (int i = 0; i < 400; ++i) {
      idle.emplace_back(io);
      idle.back().connect(
          {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    }
    const auto start = std::chrono::steady_clock::now();
    answer = Get(port, "/metrics");
    EXPECT_EQ(answer.Status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  // The idle connections are closed by now. Both kinds of request must still work after everything
  // above.
  EXPECT_EQ(Get(port, "/metrics").Status, 200);
  EXPECT_EQ(Probe(plain_, "tcp").Status, 200);
  // Memory stayed bounded throughout.
  EXPECT_LT(exporter_->PeakKiB(), 64 * 1024 * kMemoryFactor);
}

TEST_F(ExporterTest, AProbeThatReachesItsDeadlineIsATimeoutWhicheverLayerNoticed) {
  // The links' own time limit is the deadline: either may end the probe first.
  const std::string silentPort = std::to_string(silent_->local_endpoint().port());
  // The first module connects to the silent port as its target, the second as its HTTP tunnel, so
  // that both kinds of link meet a peer that accepts and says nothing.
  for (const char* module : {"silent", "silent%20tunnel"}) {
    SCOPED_TRACE(module);
    std::map<std::string, int> kinds;
    // Which layer notices the deadline first depends on timing, so one probe proves little: five
    // batches of ten give 50 per module. A batch is collected before the next starts, which keeps
    // the number in flight below the limit of 32, where a 503 would spoil the count.
    for (int batch = 0; batch < 5; ++batch) {
      std::vector<std::future<std::string>> probes;
      for (int i = 0; i < 10; ++i) {
        probes.push_back(std::async(std::launch::async, [module, silentPort] {
          const std::string body = Get(exporter_->Port(), "/probe?target=127.0.0.1:" + silentPort +
                                                              "&module=" + std::string(module))
                                       .Body;
          for (const char* kind : {"timeout", "resolve", "open", "exchange", "server_error"}) {
            if (Sample(body, "ovnet_probe_failure{kind=\"" + std::string(kind) + "\"}") == "1")
              return std::string(kind);
          }
          // The whole page becomes the key in the map, so a failed comparison prints what the
          // exporter really answered.
          return "none: " + body;
        }));
      }
      for (auto& probe : probes) ++kinds[probe.get()];
    }
    // Compares the whole map and not just the count for "timeout", so a single probe of another
    // kind fails the test and is named.
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"timeout", 50}}));
  }
}

TEST_F(ExporterTest, DebugAnswersTheProbesLogAndLogsListsTheLatest) {
  struct Case {
    std::string query;
    std::vector<std::string> lines;
  };
  // The order matters for /logs below: the tunnel probe runs before the unresolved one, so it must
  // be listed after it. The mask has eight asterisks for a password of seven letters, so it does
  // not give the length away.
  const std::vector<Case> cases = {
      {"target=127.0.0.1:" + std::to_string(failing_->Port()) + "&module=tcp",
       {"connection string: Provider=tcp/ip;ServerName=127.0.0.1;PortNumber=" +
            std::to_string(failing_->Port()) + ";SystemCode=48;TimeOut=5000;",
        "result: failure (server_error) code 17: Falha"}},
      {"target=127.0.0.1:5345&module=tunnel",
       {"HTTPTunnelUserName=ana;HTTPTunnelPassword=********;", "result: success"}},
      {"target=nothing.invalid:5345&module=tcp",
       {"result: failure (resolve): Synapse TCP/IP Socket error 11001: Host not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpAnswer answer = Get(exporter_->Port(), "/probe?" + c.query + "&debug=true");
    ASSERT_EQ(answer.Status, 200);
    EXPECT_NE(answer.Head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    // rfind with position 0 tests for a prefix: the log must open the page.
    EXPECT_EQ(answer.Body.rfind("Logs for the probe:\n", 0), 0u) << answer.Body;
    // The five phases and, as "time", a sixth line of the same form.
    for (const char* phase : {"resolve", "connect", "tls", "open", "exchange", "time"}) {
      EXPECT_TRUE(
          std::regex_search(answer.Body, std::regex("\n" + std::string(phase) + ": [0-9.]+ s\n")))
          << phase;
    }
    for (const std::string& line : c.lines) {
      EXPECT_NE(answer.Body.find(line), std::string::npos) << line << "\n" << answer.Body;
    }
    EXPECT_NE(
        answer.Body.find("\nMetrics that would have been returned:\n# HELP ovnet_probe_success"),
        std::string::npos);
    EXPECT_EQ(answer.Body.find("segredo"), std::string::npos);
  }
  // The latest probes' logs, newest first, passwords masked.
  HttpAnswer logs = Get(exporter_->Port(), "/logs");
  ASSERT_EQ(logs.Status, 200);
  // find returns the first occurrence, which in a list with the newest first is the latest probe
  // of that target.
  const size_t resolve = logs.Body.find("target=nothing.invalid:5345 module=tcp");
  const size_t tunnel = logs.Body.find("target=127.0.0.1:5345 module=tunnel result=success\n");
  ASSERT_NE(resolve, std::string::npos) << logs.Body;
  ASSERT_NE(tunnel, std::string::npos);
  EXPECT_LT(resolve, tunnel);
  // Searches from the tunnel probe's heading onwards, so a masked password listed above it cannot
  // satisfy the check.
  EXPECT_NE(logs.Body.find(";HTTPTunnelPassword=********;", tunnel), std::string::npos);
  EXPECT_EQ(logs.Body.find("segredo"), std::string::npos);
  EXPECT_NE(Get(exporter_->Port(), "/").Body.find("<a href=\"/logs\">"), std::string::npos);
}

TEST_F(ExporterTest, LogFieldsCannotBeForgedByAServerMessage) {
  Get(exporter_->Port(),
      "/probe?target=127.0.0.1:" + std::to_string(forging_->Port()) + "&module=tcp");
  Get(exporter_->Port(), "/probe?target=127.0.0.1:1&module=%3Cb%3E%26'%22");
  const std::string log = exporter_->Log();
  EXPECT_NE(log.find(" result=failure duration="), std::string::npos);
  // The text looked for is message="x\" result=\"success\\" and a line break. Quotes and
  // backslashes from the server are escaped, so the last backslash becomes a pair and the final
  // quote really closes the field.
  EXPECT_NE(log.find(" message=\"x\\\" result=\\\"success\\\\\"\n"), std::string::npos) << log;
  // A module name with special characters is put in quotes and escaped, while plain names such as
  // tcp are logged bare.
  EXPECT_NE(log.find(" module=\"<b>&'\\\"\" result=failure"), std::string::npos) << log;
}

TEST_F(ExporterTest, SelfMonitoringCountsRefusalsAndDescribesTheProcess) {
  auto metrics = [] { return Get(exporter_->Port(), "/metrics").Body; };
  const std::string before = metrics();
  EXPECT_EQ(PromtoolProblems(*dir_, before), "");
  // Gives -1 for a missing series to tell it from a count of 0. The differences below thus need
  // the series to exist beforehand: one going from missing to 1 would count as 2.
  auto refused = [](const std::string& page, const char* code, const char* reason) {
    const std::string value =
        Sample(page, std::string("ovnet_probe_exporter_requests_refused_total{code=\"") + code +
                         "\",reason=\"" + reason + "\"}");
    return value.empty() ? -1 : std::stoi(value);
  };
  Get(exporter_->Port(), "/probe?module=tcp");
  Get(exporter_->Port(), "/probe?target=127.0.0.1:1&module=none");
  RawRequest(exporter_->Port(), "PUT /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  RawRequest(exporter_->Port(), "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n");
  // Nine bytes of body are enough for a refusal, so it is the presence of a body and not its size
  // that counts here.
  RawRequest(exporter_->Port(), "GET / HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789");
  const std::string after = metrics();
  // Two, for the missing target and for the unknown module.
  EXPECT_EQ(refused(after, "400", "bad_request") - refused(before, "400", "bad_request"), 2);
  EXPECT_EQ(
      refused(after, "405", "method_not_allowed") - refused(before, "405", "method_not_allowed"),
      1);
  EXPECT_EQ(
      refused(after, "431", "headers_too_large") - refused(before, "431", "headers_too_large"), 1);
  EXPECT_EQ(refused(after, "413", "body_too_large") - refused(before, "413", "body_too_large"), 1);
  // No request here provokes this refusal. The check is that the series is exported at all, even
  // at 0.
  EXPECT_GE(refused(after, "503", "busy"), 0);

  // The process as /proc shows it.
  const std::string pid = std::to_string(exporter_->Pid());
  const double rss = std::stod(Sample(after, "process_resident_memory_bytes"));
  EXPECT_GT(rss, 1e6);
  EXPECT_LT(rss, 64e6 * kMemoryFactor);
  // CPU time as the kernel counts it for the process (utime and stime, fields 14 and 15).
  std::ifstream statFile("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so the split starts after the last ')' and the space behind it. f[0] is then field 3, which
  // puts fields 14 and 15 at f[11] and f[12].
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  ASSERT_GT(f.size(), 13u);
  // The kernel counts in clock ticks: at 100 ticks a second, 20 user and 5 system ticks make 0.25
  // s. The tolerance of 0.05 s covers the time used between the scrape and this reading.
  const double cpu =
      (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_NEAR(std::stod(Sample(after, "process_cpu_seconds_total")), cpu, 0.05);
  size_t fds = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    ++fds;
  }
  // Connections come and go between the two counts.
  EXPECT_NEAR(std::stod(Sample(after, "process_open_fds")), static_cast<double>(fds), 10);
  EXPECT_GT(std::stod(Sample(after, "process_max_fds")), 0);
  const double started = std::stod(Sample(after, "process_start_time_seconds"));
  const double now = static_cast<double>(std::time(nullptr));
  // std::time gives whole seconds, so a start at 100.7 may be compared with 100; the extra second
  // allows for that. The lower bound assumes that the suite reaches this test within ten minutes
  // of starting the exporter.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 600);
  // No reload has happened yet when the tests run in order, so the load at start counts as a
  // successful one.
  EXPECT_EQ(Sample(after, "ovnet_probe_exporter_config_last_reload_successful"), "1");
  EXPECT_LE(
      std::stod(Sample(after, "ovnet_probe_exporter_config_last_reload_success_timestamp_seconds")),
      now + 1);
}

TEST_F(ExporterTest, HeadIsAnsweredForEveryGetPage) {
  for (const char* page : {"/", "/metrics", "/logs", "/-/healthy"}) {
    SCOPED_TRACE(page);
    const HttpAnswer get = Get(exporter_->Port(), page);
    const HttpAnswer head =
        RawRequest(exporter_->Port(), "HEAD " + std::string(page) +
                                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.Status, 200);
    // The length header is sent as for GET, but no body may follow it.
    EXPECT_EQ(head.Body, "");
    EXPECT_NE(head.Head.find("Content-Length: "), std::string::npos);
    EXPECT_EQ(get.Status, 200);
  }
  EXPECT_EQ(Get(exporter_->Port(), "/-/healthy").Body, "Healthy\n");
}

// Runs last in the suite: it changes the configuration file.
TEST_F(ExporterTest, ZHupReloadsAndABrokenFileKeepsTheOldModules) {
  WriteConfig(*dir_, "[fresh]\nTimeOut=3000\n");
  exporter_->Signal(SIGHUP);
  // The signal is handled in the exporter's own time, so this polls until the new module stops
  // being unknown (400) and answers 200.
  ASSERT_TRUE(WaitFor([] { return Probe(plain_, "fresh").Status == 200; }));
  // A reload replaces the set of modules and does not add to it, so the old name is gone.
  EXPECT_EQ(Probe(plain_, "tcp").Status, 400);
  WriteConfig(*dir_, "[broken]\nTimeOut=soon\n");
  exporter_->Signal(SIGHUP);
  // A failed reload leaves the modules as they were, so there is no change to poll for through
  // /probe. The log line is the sign that the signal was handled.
  ASSERT_TRUE(WaitFor([] { return exporter_->Log().find("reload failed") != std::string::npos; }));
  EXPECT_NE(exporter_->Log().find("keeping the old modules: " + config_ +
                                  ": line 2: TimeOut must be a whole number of milliseconds, "
                                  "not 'soon'"),
            std::string::npos);
  EXPECT_EQ(Sample(Probe(plain_, "fresh").Body, "ovnet_probe_success"), "1");
  // SIGTERM ends it cleanly.
  EXPECT_EQ(exporter_->Stop(), 0);
}

TEST(ExporterTlsTest, HttpsTunnelGivesTlsPhaseAndCertificateExpiry) {
  TempDir dir;
  // The certificates must exist before the front and the exporter start, as the exporter is
  // pointed at ca.crt through SSL_CERT_FILE, the variable from which OpenSSL takes its trusted
  // authorities.
  MakeCertificates(dir);
  SimProcess sim({"--http-port", "0"});
  NginxTlsFront front(dir, sim.HttpPort());
  ExporterProcess exporter(
      dir,
      WriteConfig(dir, "[tls]\nProvider=http\nHTTPTunnelURL=https://localhost:" +
                           std::to_string(front.Port()) + "/t\n"),
      {"SSL_CERT_FILE=" + dir.Path() + "/ca.crt"});
  HttpAnswer answer = Get(exporter.Port(), "/probe?target=127.0.0.1:5345&module=tls");
  ASSERT_EQ(Sample(answer.Body, "ovnet_probe_success"), "1") << answer.Body << exporter.Log();
  EXPECT_GT(std::stod(Sample(answer.Body, "ovnet_probe_phase_duration_seconds{phase=\"tls\"}")), 0);
  // The test certificates are valid for two days.
  const double expiry =
      std::stod(Sample(answer.Body, "ovnet_probe_tls_cert_expiry_timestamp_seconds"));
  const double now = static_cast<double>(std::time(nullptr));
  // Two days are 172800 s; the window of one to three days leaves room for clock rounding but
  // catches a wrong unit or a wrong date.
  EXPECT_GT(expiry, now + 86400);
  EXPECT_LT(expiry, now + 3 * 86400);
  EXPECT_EQ(PromtoolProblems(dir, answer.Body), "");
}

TEST(ExporterLifecycleTest, ListensEverywhereAndReloadsOnPost) {
  TempDir dir;
  SimProcess sim;
  const std::string config = WriteConfig(dir, "[tcp]\nTimeOut=2000\n");
  ExporterProcess exporter(dir, config, {}, "");  // --listen :PORT
  const std::string probe = "/probe?target=127.0.0.1:" + std::to_string(sim.Port()) + "&module=";
  // Sends to a given address, unlike Get(), so that the IPv4 and IPv6 loopback can be tried
  // against the same listener.
  auto request = [&](const char* address, const std::string& method, const std::string& target) {
    return RawRequestTo(
        address, exporter.Port(),
        method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(request(address, "GET", "/-/healthy").Status, 200);
    EXPECT_EQ(Sample(request(address, "GET", probe + "tcp").Body, "ovnet_probe_success"), "1");
  }
  // Reloading changes state, so GET is refused and POST is named as the method to use.
  const HttpAnswer get = request("127.0.0.1", "GET", "/-/reload");
  EXPECT_EQ(get.Status, 405);
  EXPECT_NE(get.Head.find("\r\nAllow: POST"), std::string::npos);

  // Returns the success flag as text and the time of the last successful load as a number, so that
  // a later state can be compared as a pair.
  auto reloadMetrics = [&] {
    const std::string page = request("127.0.0.1", "GET", "/metrics").Body;
    return std::pair(
        Sample(page, "ovnet_probe_exporter_config_last_reload_successful"),
        std::stod(
            Sample(page, "ovnet_probe_exporter_config_last_reload_success_timestamp_seconds")));
  };
  const double started = reloadMetrics().second;
  // Without a pause the two loads could carry the same time stamp, and the strict comparison below
  // would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WriteConfig(dir, "[fresh]\nTimeOut=2000\n");
  HttpAnswer reload = request("127.0.0.1", "POST", "/-/reload");
  EXPECT_EQ(reload.Status, 200) << reload.Body;
  // Unlike the signal, the POST is answered after the reload is done, so the new module is used at
  // once without polling.
  EXPECT_EQ(Sample(request("127.0.0.1", "GET", probe + "fresh").Body, "ovnet_probe_success"), "1");
  EXPECT_EQ(reloadMetrics().first, "1");
  const double reloaded = reloadMetrics().second;
  EXPECT_GT(reloaded, started);

  WriteConfig(dir, "[broken]\nTimeOut=soon\n");
  reload = request("127.0.0.1", "POST", "/-/reload");
  EXPECT_EQ(reload.Status, 500);
  EXPECT_EQ(reload.Body,
            "failed to reload the configuration: " + config +
                ": line 2: TimeOut must be a whole number of milliseconds, not 'soon'\n");
  // After a failure the flag drops to 0 while the time stamp stays at the last success. Exact
  // comparison of the doubles works because the same printed number is parsed both times.
  EXPECT_EQ(reloadMetrics(), std::pair(std::string("0"), reloaded));
  EXPECT_EQ(Sample(request("::1", "GET", probe + "fresh").Body, "ovnet_probe_success"), "1");
}

TEST(ExporterStartTest, RefusesAConfigurationOthersCanRead) {
  TempDir dir;
  const std::string config = dir.Write("open.ini", "[tcp]\n");
  ::chmod(config.c_str(), 0604);
  // Run through a shell so that 2>&1 puts the error message into Stdout, where it is compared.
  // Mode 0604 gives others the read bit, which is enough for a refusal before the exporter starts
  // serving.
  ProgramResult result = RunProgram(
      "/bin/sh", {"-c", BinDir() + "ovnetprobe --listen 127.0.0.1:0 --config " + config + " 2>&1"});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Stdout, "ovnetprobe: " + config +
                               ": other users can access it (mode 0604) and it may hold "
                               "passwords; run chmod o-rwx on it\n");
  // Files from WriteConfig() get past the access check, so the message is about the contents. It
  // gives the line and the key but not the value.
  const std::string bad = WriteConfig(dir, "[tcp]\nPasword=x\n", "bad.ini");
  result = RunProgram(
      "/bin/sh", {"-c", BinDir() + "ovnetprobe --listen 127.0.0.1:0 --config " + bad + " 2>&1"});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Stdout, "ovnetprobe: " + bad + ": line 2: unknown key Pasword\n");
  // Semicolons separate the fields of the connection string, so in "a;b" the password would end at
  // "a" and "b" would be read as another field. The message names the key without repeating the
  // password.
  const std::string semicolon = WriteConfig(dir, "[t]\nHTTPTunnelPassword=a;b\n", "semi.ini");
  result = RunProgram("/bin/sh", {"-c", BinDir() + "ovnetprobe --listen 127.0.0.1:0 --config " +
                                            semicolon + " 2>&1"});
  EXPECT_EQ(result.Stdout,
            "ovnetprobe: " + semicolon + ": line 2: the value of HTTPTunnelPassword holds ';'\n");
}

}  // namespace
}  // namespace ovnet::testing
