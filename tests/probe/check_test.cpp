// ovnetprobe in check mode, run for real against the simulator: the line, the performance
// data and the exit code of every outcome, and the refusals of bad arguments.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/LinkHttpSupport.h"
#include "support/SimProcess.h"
#include "support/TlsFront.h"

namespace ovnet::testing {
namespace {

const char kNumber[] = R"(\d+\.\d{6})";

// The performance data of an answered probe with these thresholds and maximum.
std::string PerfData(const std::string& warning, const std::string& critical,
                     const std::string& max) {
  const std::string n = kNumber;
  return "time=" + n + "s;" + warning + ";" + critical + ";0\\.000000;" + max + " resolve=" + n +
         "s connect=" + n + "s tls=" + n + "s open=" + n + "s exchange=" + n + "s";
}

class CheckModeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto scenario = [](const std::string& name, const std::string& probe) {
      return dir_->Write(name, "<Scenario>" + probe + "</Scenario>");
    };
    plain_ = new SimProcess({"--http-port", "0"});
    slow_ = new SimProcess(
        {"--scenario", scenario("slow.xml", "<Probe Delay=\"400\"/>"), "--http-port", "0"});
    failing_ =
        new SimProcess({"--scenario",
                        scenario("error.xml",
                                 "<Probe><Answer Code=\"2\"><MESSAGE>Falha|grave\r\nlinha</MESSAGE>"
                                 "<CODE>17</CODE></Answer></Probe>"),
                        "--http-port", "0"});
    dropping_ = new SimProcess({"--scenario", scenario("drop.xml", "<Probe Drop=\"1\"/>")});
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete slow_;
    delete failing_;
    delete dropping_;
    delete dir_;
  }

  static ProgramResult Probe(const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {}) {
    return RunProgram(BinDir() + "ovnetprobe", args, {}, env);
  }
  static std::string Port(const SimProcess* sim) { return std::to_string(sim->Port()); }
  static std::string Tunnel(const SimProcess* sim) {
    return "http://127.0.0.1:" + std::to_string(sim->HttpPort()) + "/tunnel";
  }

  static TempDir* dir_;
  static SimProcess* plain_;
  static SimProcess* slow_;
  static SimProcess* failing_;
  static SimProcess* dropping_;
};

TempDir* CheckModeTest::dir_ = nullptr;
SimProcess* CheckModeTest::plain_ = nullptr;
SimProcess* CheckModeTest::slow_ = nullptr;
SimProcess* CheckModeTest::failing_ = nullptr;
SimProcess* CheckModeTest::dropping_ = nullptr;

TEST_F(CheckModeTest, EachOutcomeGivesItsLineAndExitCode) {
  const RefusingPort refusing;
  const std::string refused = std::to_string(refusing.Port());
  const std::string ok = PerfData("", "", "10\\.000000");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;  // regular expression of the whole output
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"answer",
       {"-H", "127.0.0.1", "-p", Port(plain_)},
       "OVNET OK - answered in \\d+ ms \\| " + ok + "\n",
       0},
      {"answer within both thresholds",
       {"-H", "127.0.0.1", "-p", Port(plain_), "-w", "5", "-c", "8"},
       "OVNET OK - answered in \\d+ ms \\| " + PerfData("5\\.000000", "8\\.000000", "10\\.000000") +
           "\n",
       0},
      {"over -w",
       {"-H", "127.0.0.1", "-p", Port(slow_), "-w", "0.1", "-c", "5", "-t", "4"},
       "OVNET WARNING - answered in (4\\d\\d|[5-9]\\d\\d|\\d{4}) ms \\| " +
           PerfData("0\\.100000", "5\\.000000", "4\\.000000") + "\n",
       1},
      {"over -c",
       {"-H", "127.0.0.1", "-p", Port(slow_), "-w", "0.1", "-c", "0.2"},
       "OVNET CRITICAL - answered in \\d+ ms \\| " +
           PerfData("0\\.100000", "0\\.200000", "10\\.000000") + "\n",
       2},
      {"-w beyond -c is accepted and -c goes first",
       {"-H", "127.0.0.1", "-p", Port(slow_), "-w", "1", "-c", "0.3"},
       "OVNET CRITICAL - answered in \\d+ ms \\| " +
           PerfData("1\\.000000", "0\\.300000", "10\\.000000") + "\n",
       2},
      {"ranges: inside @ alerts, ~: bounds above",
       {"-H", "127.0.0.1", "-p", Port(slow_), "-w", "~:0.3", "-c", "@5:1e1"},
       "OVNET WARNING - answered in \\d+ ms \\| " +
           PerfData("~:0\\.300000", "@5\\.000000:10\\.000000", "10\\.000000") + "\n",
       1},
      {"ranges: quiet inside N:M",
       {"-H", "127.0.0.1", "-p", Port(slow_), "-w", "0.3:5", "-c", "0.1:"},
       "OVNET OK - answered in \\d+ ms \\| " +
           PerfData("0\\.300000:5\\.000000", "0\\.100000:", "10\\.000000") + "\n",
       0},
      {"over -t",
       {"-H", "127.0.0.1", "-p", Port(slow_), "-t", "0.2"},
       "OVNET CRITICAL - no answer within 0.2 s\n",
       2},
      {"over -t with its state",
       {"-H", "127.0.0.1", "-p", Port(slow_), "-t", "0.2:UNKNOWN"},
       "OVNET UNKNOWN - no answer within 0.2 s\n",
       3},
      {"over -t with its state's number",
       {"-H", "127.0.0.1", "-p", Port(slow_), "-t", "0.2:1"},
       "OVNET WARNING - no answer within 0.2 s\n",
       1},
      {"over -t, state OK, tunnel",
       {"-H", "127.0.0.1", "-u", Tunnel(slow_), "-t", "0.2:ok"},
       "OVNET OK - no answer within 0.2 s\n",
       0},
      {"server error",
       {"-H", "127.0.0.1", "-p", Port(failing_)},
       "OVNET CRITICAL - server error 17: Falha grave[^|\n]*linha \\| " + ok + "\n",
       2},
      {"dropped connection",
       {"-H", "127.0.0.1", "-p", Port(dropping_)},
       "OVNET CRITICAL - probe failed: Synapse TCP/IP Socket error 10054: [^\n]+\n",
       2},
      {"refused port",
       {"-H", "127.0.0.1", "-p", refused},
       "OVNET CRITICAL - cannot open session: Synapse TCP/IP Socket error 10061: Connection "
       "refused \\(127\\.0\\.0\\.1:" +
           refused + "\\)\n",
       2},
      {"unknown host",
       {"-H", "nothing.invalid", "-p", "5345"},
       "OVNET CRITICAL - cannot open session: Synapse TCP/IP Socket error 11001: Host not "
       "found \\(nothing\\.invalid:5345\\)\n",
       2},
      {"through the tunnel",
       {"-H", "127.0.0.1", "-p", "5345", "-u", Tunnel(plain_)},
       "OVNET OK - answered in \\d+ ms \\| " + ok + "\n",
       0},
      {"tunnel, HTTP/1.1",
       {"-H", "127.0.0.1", "-u", Tunnel(plain_), "--http-version", "1.1"},
       "OVNET OK - answered in \\d+ ms \\| " + ok + "\n",
       0},
      {"tunnel, server error",
       {"-H", "127.0.0.1", "-u", Tunnel(failing_)},
       "OVNET CRITICAL - server error 17: Falha grave[^|\n]*linha \\| " + ok + "\n",
       2},
      {"tunnel, over -t",
       {"-H", "127.0.0.1", "-u", Tunnel(slow_), "-t", "0.2"},
       "OVNET CRITICAL - no answer within 0.2 s\n",
       2},
      {"tunnel user without a password",
       {"-H", "127.0.0.1", "-u", "http://127.0.0.1:" + refused + "/", "--tunnel-user", "ana"},
       "OVNET CRITICAL - probe failed: [^\n]*[Rr]efused \\(127\\.0\\.0\\.1:" + refused +
           "\\); no tunnel password: set OVNET_TUNNEL_PASSWORD\n",
       2},
      {"tunnel refused",
       {"-H", "127.0.0.1", "-u", "http://127.0.0.1:" + refused + "/"},
       "OVNET CRITICAL - probe failed: [^\n]*[Rr]efused[^\n]* \\(127\\.0\\.0\\.1:" + refused +
           "\\)\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    ProgramResult result = Probe(c.args);
    EXPECT_TRUE(std::regex_match(result.Stdout, std::regex(c.line))) << result.Stdout;
    EXPECT_EQ(result.ExitCode, c.exitCode);
    // The deadline ends a probe that would wait longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST_F(CheckModeTest, BadArgumentsAreUnknown) {
  const std::string port = Port(plain_);
  const std::string world = dir_->Write("world.ini", "[tcp]\nTimeOut=2000\n");
  ::chmod(world.c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{}, "-H HOST is required"},
      {{"-p", port}, "-H HOST is required"},
      {{"-H", "127.0.0.1", "-p", "0"}, "-p must be a port number 1-65535, not '0'"},
      {{"-H", "127.0.0.1", "-p", "x"}, "-p must be a port number 1-65535, not 'x'"},
      {{"-H", "127.0.0.1", "-t", "abc"}, "-t needs a number of seconds, not 'abc'"},
      {{"-H", "127.0.0.1", "-t", "0"}, "-t must be more than 0 seconds"},
      {{"-H", "127.0.0.1", "-w", "-1"}, "-w needs a number of seconds, not '-1'"},
      {{"-H", "127.0.0.1", "-c"}, "-c needs a value"},
      {{"-H", "127.0.0.1", "-w", "5:1"},
       "-w needs a range of seconds (N, N:, ~:N, N:M or @N:M, start not above end), not '5:1'"},
      {{"-H", "127.0.0.1", "-c", "@x"},
       "-c needs a range of seconds (N, N:, ~:N, N:M or @N:M, start not above end), not '@x'"},
      {{"-H", "127.0.0.1", "-t", "5:MAYBE"},
       "-t state must be OK, WARNING, CRITICAL or UNKNOWN, not 'MAYBE'"},
      {{"-H", "127.0.0.1", "-t", ":CRITICAL"}, "-t needs a number of seconds, not ''"},
      {{"-H", "127.0.0.1", "-C", "30,x"}, "-C needs DAYS or WARNDAYS,CRITDAYS, not '30,x'"},
      {{"-H", "127.0.0.1", "-C", "-1"}, "-C needs DAYS or WARNDAYS,CRITDAYS, not '-1'"},
      {{"-H", "127.0.0.1", "-C", "30"},
       "-C checks the certificate of an https tunnel; give -u https://..."},
      {{"-H", "127.0.0.1", "-u", "http://h/", "-C", "30,7"},
       "-C checks the certificate of an https tunnel; give -u https://..."},
      {{"-H", "127.0.0.1", "--ca-file", "/etc/ssl/ca.pem"},
       "--ca-file, --cert-file and --key-file need -u URL"},
      {{"-H", "127.0.0.1", "-vx"}, "unknown option '-vx'"},
      {{"-H", "127.0.0.1", "--web.config.file", "web.yml"}, "--web.config.file needs --listen"},
      {{"-H", "127.0.0.1", "-x", "1"}, "unknown option '-x'"},
      {{"-H", "127.0.0.1", "--bogus"}, "unknown option '--bogus'"},
      {{"-H", "127.0.0.1", "-u", "http://ana:segredo@proxy.example/t"},
       "-u must not hold a password; set OVNET_TUNNEL_PASSWORD instead"},
      {{"-H", "127.0.0.1", "-u", "ftp://host/"}, "-u must be an http:// or https:// URL"},
      {{"-H", "127.0.0.1", "--proxy", "p:3128"},
       "--tunnel-user, --proxy, --proxy-user and --http-version need -u URL"},
      {{"-H", "127.0.0.1", "-u", "http://h/", "--proxy", "p"},
       "--proxy must be HOST:PORT, not 'p'"},
      {{"-H", "127.0.0.1", "-u", "http://h/", "--http-version", "2"},
       "--http-version must be 1.0 or 1.1"},
      {{"-H", "127.0.0.1", "--module", "tcp"}, "--module needs --config FILE"},
      {{"-H", "127.0.0.1", "--config", world}, "--config needs --module NAME in check mode"},
      {{"-H", "127.0.0.1", "--config", world, "--module", "tcp"},
       world + ": other users can access it (mode 0644) and it may hold passwords; run chmod "
               "o-rwx on it"},
      {{"--listen", "127.0.0.1:0"}, "--listen needs --config FILE"},
      {{"--listen", "127.0.0.1:0", "--config", world, "-H", "h"},
       "--listen takes only --config; probe settings go in its modules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ProgramResult result = Probe(c.args);
    EXPECT_EQ(result.Stdout.substr(0, result.Stdout.find('\n')), "OVNET UNKNOWN - " + c.reason);
    EXPECT_NE(result.Stdout.find("\nUsage: ovnetprobe -H HOST"), std::string::npos);
    EXPECT_EQ(result.ExitCode, 3);
  }
}

TEST_F(CheckModeTest, HelpAndVersionExitZero) {
  for (const char* arg : {"-h", "--help"}) {
    ProgramResult result = Probe({arg});
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_NE(result.Stdout.find("-w, --warning SECONDS"), std::string::npos);
  }
  for (const char* arg : {"-V", "--version"}) {
    ProgramResult result = Probe({arg});
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_TRUE(std::regex_match(result.Stdout, std::regex("ovnetprobe \\d+\\.\\d+\\.\\d+\n")));
  }
}

TEST_F(CheckModeTest, VerboseShowsPhasesAndMasksPasswords) {
  ProgramResult result =
      Probe({"-H", "127.0.0.1", "-u", Tunnel(plain_), "--tunnel-user", "ana", "-v"},
            {"OVNET_TUNNEL_PASSWORD=segredo;x", "OVNET_PROXY_PASSWORD=outro"});
  EXPECT_EQ(result.ExitCode, 0) << result.Stdout;
  EXPECT_TRUE(std::regex_search(
      result.Stdout, std::regex("\nphases: resolve=" + std::string(kNumber) + "s connect=")));
  EXPECT_NE(result.Stdout.find("HTTPTunnelUserName=ana;"), std::string::npos);
  EXPECT_NE(result.Stdout.find("HTTPTunnelPassword=********"), std::string::npos);
  EXPECT_EQ(result.Stdout.find("segredo"), std::string::npos) << result.Stdout;
  EXPECT_EQ(result.Stdout.find("outro"), std::string::npos) << result.Stdout;
}

TEST_F(CheckModeTest, EachVerbosityLevelAddsItsDetail) {
  const std::vector<std::string> base = {"-H", "127.0.0.1", "-p", Port(failing_), "-w", "5:"};
  struct Case {
    std::vector<std::string> flags;
    int level;
  };
  const std::vector<Case> cases = {{{}, 0},
                                   {{"-v"}, 1},
                                   {{"--verbose"}, 1},
                                   {{"-vv"}, 2},
                                   {{"-v", "-v"}, 2},
                                   {{"-vvv"}, 3},
                                   {{"-v", "--verbose", "-v"}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::vector<std::string> args = base;
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ProgramResult result = Probe(args);
    EXPECT_EQ(result.ExitCode, 2);
    const std::string& out = result.Stdout;
    EXPECT_EQ(out.find("\nphases: resolve=") != std::string::npos, c.level >= 1) << out;
    EXPECT_EQ(out.find("\nconnection string: Provider=tcp/ip;") != std::string::npos, c.level >= 1);
    EXPECT_EQ(out.find("\ndeadline: 10 s, then CRITICAL; warning: 5.000000:; critical: none\n") !=
                  std::string::npos,
              c.level >= 2)
        << out;
    // The whole failure text, with the "|" the status line blanks out.
    EXPECT_EQ(
        out.find("\nresult: failure (server_error) code 17: Falha|grave") != std::string::npos,
        c.level >= 3)
        << out;
  }
}

TEST_F(CheckModeTest, VerboseMasksThePasswordInsideTheTunnelUrl) {
  const std::string config = dir_->Write(
      "userinfo.ini", "[t]\nProvider=http\nHTTPTunnelURL=http://ana:segredo@127.0.0.1:" +
                          std::to_string(plain_->HttpPort()) + "/tunnel\n");
  ::chmod(config.c_str(), 0600);
  ProgramResult result =
      Probe({"-H", "127.0.0.1", "--config", config, "--module", "t", "-vvv", "-t", "2"});
  EXPECT_EQ(result.Stdout.find("segredo"), std::string::npos) << result.Stdout;
  EXPECT_NE(result.Stdout.find("HTTPTunnelURL=http://ana:********@127.0.0.1:"), std::string::npos)
      << result.Stdout;
}

TEST_F(CheckModeTest, TunnelTrustFilesGoIntoTheConnectionString) {
  ProgramResult result =
      Probe({"-H", "127.0.0.1", "-u", Tunnel(plain_), "--ca-file", "/nowhere/ca.pem", "--cert-file",
             "/nowhere/client.pem", "--key-file", "/nowhere/client.key", "-v", "-t", "2"});
  EXPECT_NE(result.Stdout.find("HTTPTunnelCAFile=/nowhere/ca.pem;HTTPTunnelCertFile=/nowhere/"
                               "client.pem;HTTPTunnelKeyFile=/nowhere/client.key;"),
            std::string::npos)
      << result.Stdout;
  // The same keys from a module.
  const std::string config = dir_->Write(
      "trust.ini", "[t]\nProvider=http\nHTTPTunnelURL=" + Tunnel(plain_) +
                       "\nhttptunnelcafile=/nowhere/ca.pem\nHTTPTunnelCertFile=/nowhere/c.pem\n"
                       "HTTPTunnelKeyFile=/nowhere/c.key\n");
  ::chmod(config.c_str(), 0600);
  result = Probe({"-H", "127.0.0.1", "--config", config, "--module", "t", "-v", "-t", "2"});
  EXPECT_NE(result.Stdout.find("HTTPTunnelCAFile=/nowhere/ca.pem;HTTPTunnelCertFile=/nowhere/"
                               "c.pem;HTTPTunnelKeyFile=/nowhere/c.key;"),
            std::string::npos)
      << result.Stdout;
}

TEST_F(CheckModeTest, ModuleFromTheConfigurationFileAndOptionsOverrideIt) {
  const std::string config =
      dir_->Write("probe.ini", "[tunnel]\nProvider=http\nHTTPTunnelURL=" + Tunnel(slow_) +
                                   "\nTimeOut=200\n[tcp]\nSystemCode=VENDAS\n");
  ::chmod(config.c_str(), 0640);
  // The module's TimeOut is the deadline; its URL leads to the slow server.
  ProgramResult result = Probe({"-H", "127.0.0.1", "--config", config, "--module", "tunnel"});
  EXPECT_EQ(result.Stdout, "OVNET CRITICAL - no answer within 0.2 s\n");
  // -u and -t given as well win.
  result = Probe({"-H", "127.0.0.1", "--config", config, "--module", "tunnel", "-u", Tunnel(plain_),
                  "-t", "3", "-v"});
  EXPECT_EQ(result.ExitCode, 0) << result.Stdout;
  EXPECT_NE(result.Stdout.find("TimeOut=3000;"), std::string::npos);
  result =
      Probe({"-H", "127.0.0.1", "-p", Port(plain_), "--config", config, "--module", "tcp", "-v"});
  EXPECT_EQ(result.ExitCode, 0) << result.Stdout;
  EXPECT_NE(result.Stdout.find("SystemCode=VENDAS;"), std::string::npos);
  result = Probe({"-H", "127.0.0.1", "--config", config, "--module", "none"});
  EXPECT_EQ(result.ExitCode, 3);
  EXPECT_EQ(result.Stdout.substr(0, result.Stdout.find('\n')),
            "OVNET UNKNOWN - no module [none] in " + config);
}

TEST(CheckCertificateTest, DaysBeforeExpiryDecideTheStatus) {
  TempDir dir;
  MakeCertificates(dir);  // valid for two days from now: 1 or 2 whole days left
  SimProcess sim({"--http-port", "0"});
  NginxTlsFront front(dir, sim.HttpPort());
  const std::string url = "https://localhost:" + std::to_string(front.Port()) + "/t";
  const std::string trust = "SSL_CERT_FILE=" + dir.Path() + "/ca.crt";
  const std::string date = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"far enough",
       {"-C", "1"},
       {trust},
       "OVNET OK - certificate expires on " + date + " \\(in [12] days\\)\n",
       0},
      {"within the warning days",
       {"-C", "3"},
       {trust},
       "OVNET WARNING - certificate expires on " + date + " \\(in [12] days\\)\n",
       1},
      {"within the critical days",
       {"-C", "30,3"},
       {trust},
       "OVNET CRITICAL - certificate expires on " + date + " \\(in [12] days\\)\n",
       2},
      {"and the probe too",
       {"-C", "3", "--continue-after-certificate"},
       {trust},
       "OVNET WARNING - answered in \\d+ ms, certificate expires on " + date +
           " \\(in [12] days\\) \\| time=[^\n]+\n",
       1},
      {"chain not trusted: no certificate to judge",
       {"-C", "1"},
       {},
       "OVNET CRITICAL - probe failed: [^\n]+\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-H", "127.0.0.1", "-u", url, "-t", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult result = RunProgram(BinDir() + "ovnetprobe", args, {}, c.env);
    EXPECT_TRUE(std::regex_match(result.Stdout, std::regex(c.line))) << result.Stdout;
    EXPECT_EQ(result.ExitCode, c.exitCode);
  }
}

}  // namespace
}  // namespace ovnet::testing
