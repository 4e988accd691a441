// ovnetload run for real against ovnetsim: what it sends (the simulator's log) and what it
// reports, in every mode and format, with failures, merge and SIGINT.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/RawPeer.h"
#include "support/SimProcess.h"
#include "support/TestSupport.h"

namespace ovnet {
namespace {

using nlohmann::json;
using testing::BinDir;
using testing::SimProcess;

// A file in the temporary directory, removed with the object.
class TempFile {
 public:
  // mkstemps replaces the six X's in place, so path_ is taken from name after the call. The suffix
  // length tells it where the X's end.
  explicit TempFile(const std::string& text = {}, const char* suffix = "") {
    std::string name = std::string("/tmp/ovnetload-test-XXXXXX") + suffix;
    int fd = ::mkstemps(name.data(), static_cast<int>(std::strlen(suffix)));
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    ::close(fd);
    path_ = name;
    // The stream is a temporary: it is closed at the end of this statement, so the text is on disk
    // before the constructor returns and another process can read it.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  // Two objects with the same path would both unlink it, and the first to go would take the file
  // from the other.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const { return path_; }
  std::string Read() const { return testing::detail::ReadWholeFile(path_); }

 private:
  std::string path_;
};

struct LoadResult {
  int ExitCode = -1;
  std::string Stdout;
  std::string Stderr;
};

// A started ovnetload; Finish waits for it and collects what it printed.
class LoadProcess {
 public:
  // The child writes to files and not to pipes, so it cannot block on a full pipe while the test
  // sleeps or waits for another process.
  LoadProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    pid_ = testing::detail::SpawnToFiles(BinDir() + "ovnetload", args, out_.Path(), err_.Path(), {},
                                         env);
  }
  // Covers a test that leaves before Finish, as a failed ASSERT does. The body runs before the
  // members are destroyed, so the child is dealt with before its output files are unlinked.
  ~LoadProcess() {
    if (pid_ > 0) testing::detail::SignalAndWait(pid_, SIGKILL);
  }
  // Valid only until Finish, which sets pid_ to -1; kill with -1 addresses every process the
  // caller may signal.
  void Signal(int signal) { ::kill(pid_, signal); }
  // Call it once. The output is read after the wait, when the child has written everything, and
  // pid_ is reset so that the destructor does not signal a number the system may have given to
  // another process.
  LoadResult Finish() {
    LoadResult result;
    result.ExitCode = testing::detail::WaitExit(pid_);
    pid_ = -1;
    result.Stdout = out_.Read();
    result.Stderr = err_.Read();
    return result;
  }

 private:
  TempFile out_;
  TempFile err_;
  pid_t pid_ = -1;
};

// The temporary LoadProcess lives until the return expression is complete, so Finish has copied
// the output into the result before the files are removed.
LoadResult RunLoad(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return LoadProcess(args, env).Finish();
}

std::vector<std::string> Target(const SimProcess& sim, std::vector<std::string> extra) {
  std::vector<std::string> args{"-H", "127.0.0.1", "-p", std::to_string(sim.Port()),
                                "--no-progress"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Exchange lines of the simulator's log whose request had this Code.
size_t CountCode(const SimProcess& sim, int code) {
  // The trailing blank makes the number match whole: " code=5 " is not found in a line with
  // "code=50", and the leading part keeps it out of "code=25".
  const std::string mark = " code=" + std::to_string(code) + " ";
  size_t n = 0;
  for (const std::string& line : sim.Exchanges()) n += line.find(mark) != std::string::npos;
  return n;
}

// "YYYY-MM-DDTHH:MM:SS" as seconds of the day plus the day, enough to tell consecutive
// seconds apart within a test run.
using ParsedTime = int64_t;
// Day 3 at 23:59:59 gives 3 * 86400 + 86399 = 345599 and day 4 at 00:00:00 gives 345600, so
// midnight is an ordinary step of one. The month is left out, so values can be compared only
// within one month.
ParsedTime ParseTime(const std::string& iso) {
  return std::stoll(iso.substr(8, 2)) * 86400 + std::stoll(iso.substr(11, 2)) * 3600 +
         std::stoll(iso.substr(14, 2)) * 60 + std::stoll(iso.substr(17, 2));
}

json ParseReport(const LoadResult& result) {
  // With false as third argument the parser returns a discarded value where it would otherwise
  // throw, so the failure can show both output streams of the run.
  json j = json::parse(result.Stdout, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << result.Stdout << result.Stderr;
  return j;
}

// The service a test names decides the outcome: 25 and the signal Consultar succeed, 26 answers
// with a server error and 28 drops the connection. The expected result texts further down are
// built from the CODE and MESSAGE given here.
const char kScenario[] = R"(<?xml version="1.0"?>
<Scenario>
  <Service UseCase="12" Code="25"><Answer Code="0"><Retorno>ok</Retorno></Answer></Service>
  <Service UseCase="12" Signal="Consultar"><Answer Code="0"><Retorno>ok</Retorno></Answer></Service>
  <Service UseCase="12" Code="26">
    <Answer Code="1"><MESSAGE>Cliente inexistente</MESSAGE><CODE>1001</CODE></Answer>
  </Service>
  <Service UseCase="12" Code="28" Drop="1"/>
</Scenario>
)";

// The use case is fixed at 12 to match kScenario. The login also needs a password, which the tests
// pass through the environment with kPassword.
std::vector<std::string> UseCase(const char* service, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--use-case", "12", "--service", service, "--user", "ana"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

const std::vector<std::string> kPassword{"OVNET_PASSWORD=segredo"};

TEST(LoadEndToEnd, ProbeModeSendsExactlyTheCountedCalls) {
  SimProcess sim;
  // The number after -n is the total over all users: 5 users with -n 50 make 50 calls, not 250.
  LoadResult run = RunLoad(Target(sim, {"-c", "5", "-n", "50", "--format", "json"}));
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  json j = ParseReport(run);
  EXPECT_EQ(j["count"], 50);
  EXPECT_EQ(j["ok"], 50);
  EXPECT_EQ(j["errors"], 0);
  EXPECT_EQ(j["results"], json({{"OK", 50}}));
  EXPECT_EQ(j["options"]["users"], 5);
  EXPECT_FALSE(j["options"].contains("password"));
  // A bucket is an array with its count at index 1. The counts must add up to the number of calls,
  // so no latency may fall outside the buckets.
  uint64_t inHistogram = 0;
  for (const json& bucket : j["histogram"]["buckets"]) inHistogram += bucket[1].get<uint64_t>();
  EXPECT_EQ(inHistogram, 50u);
  EXPECT_LE(j["latency_seconds"]["min"].get<double>(), j["latency_seconds"]["p50"].get<double>());
  EXPECT_LE(j["latency_seconds"]["p50"].get<double>(), j["latency_seconds"]["max"].get<double>());
  EXPECT_EQ(CountCode(sim, 14), 50u);
  EXPECT_EQ(CountCode(sim, 5), 0u);  // no login in probe mode
}

TEST(LoadEndToEnd, UseCaseModeLogsInOncePerUserAndCountsWarmUpApart) {
  // The temporary scenario file is removed at the end of this declaration, so the simulator must
  // have read it by the time its constructor returns. The request file below is a named object
  // because ovnetload reads it later.
  SimProcess sim({"--scenario", TempFile(kScenario).Path()});
  TempFile request(R"(<SYSMSG><CLIENTE>42</CLIENTE></SYSMSG>)", ".xml");
  LoadResult run = RunLoad(Target(sim, UseCase("25", {"-c", "3", "-n", "30", "--warmup", "300ms",
                                                      "--request", request.Path()})),
                           kPassword);
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr << run.Stdout;
  std::smatch warm;
  ASSERT_TRUE(std::regex_search(run.Stdout, warm, std::regex("Warm-up:\\t(\\d+) calls")))
      << run.Stdout;
  EXPECT_NE(run.Stdout.find("  Count:\t30\n"), std::string::npos) << run.Stdout;
  EXPECT_NE(run.Stdout.find("[OK]\t30 calls"), std::string::npos) << run.Stdout;
  EXPECT_EQ(CountCode(sim, 5), 3u);   // one login per user
  EXPECT_EQ(CountCode(sim, 11), 3u);  // one lookup per user
  // The server sees warm-up calls that the report leaves out of its 30. The match holds iterators
  // into run.Stdout, so it has to be used before run is assigned again below.
  EXPECT_EQ(CountCode(sim, 25), 30u + std::stoul(warm[1]));
  // Each user ends its use case and logs out: two Code 4 exchanges per user.
  EXPECT_EQ(CountCode(sim, 4), 6u);

  // A service named by its signal goes as the SignalName with Code 0.
  SimProcess signalSim({"--scenario", TempFile(kScenario).Path()});
  run = RunLoad(Target(signalSim, UseCase("Consultar", {"-c", "2", "-n", "4"})), kPassword);
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  size_t signalled = 0;
  for (const std::string& line : signalSim.Exchanges())
    signalled += line.find("signal=Consultar -> code=0") != std::string::npos;
  EXPECT_EQ(signalled, 4u);
}

TEST(LoadEndToEnd, DurationEndsTheRunAndCallsEndsItFirst) {
  SimProcess sim;
  LoadResult run = RunLoad(Target(sim, {"-c", "2", "-z", "1s", "--format", "json"}));
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  json j = ParseReport(run);
  EXPECT_GE(j["total_seconds"].get<double>(), 0.9);
  EXPECT_LT(j["total_seconds"].get<double>(), 3.0);
  EXPECT_GT(j["count"].get<uint64_t>(), 10u);
  // The simulator's log and the report must agree exactly, so a call still in flight when -z
  // expires may not go missing. This check has to come before the next run, which adds to the same
  // log.
  EXPECT_EQ(CountCode(sim, 14), j["count"].get<uint64_t>());

  // With both limits given the first one reached wins: 20 calls are done long before the minute is
  // over.
  run = RunLoad(Target(sim, {"-c", "2", "-z", "1m", "-n", "20", "--format", "json"}));
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(ParseReport(run)["count"], 20);
}

TEST(LoadEndToEnd, ServerErrorsAreCountedAndTheRunFails) {
  SimProcess sim({"--scenario", TempFile(kScenario).Path()});
  LoadResult run =
      RunLoad(Target(sim, UseCase("26", {"-c", "2", "-n", "10", "--format", "json"})), kPassword);
  // Status 1 stands for a run that was carried out but had failed calls; the report is still
  // written in full. Status 2 is kept for runs that could not be made.
  EXPECT_EQ(run.ExitCode, 1) << run.Stderr;
  json j = ParseReport(run);
  EXPECT_EQ(j["errors"], 10);
  EXPECT_EQ(j["results"], json({{"error 1001: Cliente inexistente", 10}}));
  EXPECT_EQ(CountCode(sim, 5), 2u);  // a server error keeps the session
}

TEST(LoadEndToEnd, DroppedConnectionsAreCountedAndSessionsReopened) {
  SimProcess sim({"--scenario", TempFile(kScenario).Path()});
  LoadResult run =
      RunLoad(Target(sim, UseCase("28", {"-c", "2", "-n", "10", "--format", "json"})), kPassword);
  EXPECT_EQ(run.ExitCode, 1) << run.Stderr;
  json j = ParseReport(run);
  EXPECT_EQ(j["count"], 10);
  EXPECT_EQ(j["errors"], 10);
  // The wording of the failure is left free; what matters is that all ten calls fall under one
  // text.
  ASSERT_EQ(j["results"].size(), 1u) << j["results"];
  EXPECT_NE(j["results"].begin().key(), "open");
  // Every call but each user's last is followed by a new session: 2 + (10 - 2) logins.
  EXPECT_EQ(CountCode(sim, 5), 10u);
  // Ten requests for ten counted calls: a dropped call is counted as an error and not sent again
  // on the new session.
  EXPECT_EQ(CountCode(sim, 28), 10u);
}

TEST(LoadEndToEnd, TimedOutCallsAreCountedAndSessionsReopened) {
  const char slow[] = R"(<?xml version="1.0"?>
<Scenario><Probe Delay="2000" Times="2"/></Scenario>
)";
  // The delay applies to the first two probes only. Each takes 2 s against a limit of 300 ms and
  // times out, which leaves 5 - 2 = 3 calls that succeed; one user keeps the calls in sequence.
  SimProcess sim({"--scenario", TempFile(slow).Path()});
  LoadResult run = RunLoad(Target(sim, {"-c", "1", "-n", "5", "-t", "300ms", "--format", "json"}));
  EXPECT_EQ(run.ExitCode, 1) << run.Stderr;
  json j = ParseReport(run);
  EXPECT_EQ(j["count"], 5);
  EXPECT_EQ(j["ok"], 3);
  ASSERT_EQ(j["results"].size(), 2u) << j["results"];
  for (const auto& [text, count] : j["results"].items()) {
    if (text == "OK") continue;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    EXPECT_EQ(count, 2);
  }
  // Each timed-out call is bounded by -t, not by the server's delay.
  EXPECT_LT(j["latency_seconds"]["max"].get<double>(), 1.5);
}

// -t bounds the whole call, not each wait of the link: a peer that trickles a large answer
// within the link's own rules, or never answers, costs each call about -t.
TEST(LoadEndToEnd, CallLimitCutsTrickledAndSilentAnswers) {
  using namespace std::chrono_literals;
  // A 49-byte answer header declaring 100,000 bytes, then 1 KiB every 300 ms: at -t 1s the
  // link's per-wait rule never ends it; the whole answer would take 30 s.
  const auto trickle = [](testing::tcp::socket& socket) {
    char header[64];
    // The field widths make up the length: 4 characters of prefix and 10 + 10 + 5 + 10 + 10 digits
    // are 49. The buffer of 64 leaves room for the terminating zero.
    std::snprintf(header, sizeof header, "@!A %10u%10u%5u%10u%10u", 100000u, 1u, 0u, 0u, 0u);
    testing::WriteBytes(socket, header);
    // At most 60 * 1024 = 61,440 of the declared 100,000 bytes are sent, over 18 s, so the answer
    // is never complete and only the limit of the caller can end the call.
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(300ms);
      testing::WriteBytes(socket, std::string(1024, 'x'));
    }
  };
  const auto silent = [](testing::tcp::socket& socket) { testing::AwaitClose(socket, 20s); };
  const struct {
    const char* name;
    std::function<void(testing::tcp::socket&)> script;
  } cases[] = {{"trickles", trickle}, {"never answers", silent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kCalls = 3;
    testing::RawPeer peer(
        [&](testing::tcp::socket& socket) {
          char request[49];
          // This form of read returns when the whole array is filled, so the script starts after
          // 49 bytes of the request have arrived.
          testing::asio::read(socket, testing::asio::buffer(request));
          c.script(socket);
        },
        kCalls);
    const auto began = std::chrono::steady_clock::now();
    LoadResult run =
        RunLoad({"-H", "127.0.0.1", "-p", std::to_string(peer.Port()), "--no-progress", "-c", "1",
                 "-n", std::to_string(kCalls), "-t", "1s", "--format", "json"});
    // Three calls cut at 1 s each take about 3 s. A single trickled answer left to run its course
    // would already break this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_EQ(run.ExitCode, 1) << run.Stderr;
    json j = ParseReport(run);
    EXPECT_EQ(j["count"], kCalls);
    // Both peers must lead to the same text, so a reader of the report sees one kind of time-out
    // whether bytes were arriving or not.
    EXPECT_EQ(j["results"],
              json({{"Synapse TCP/IP Socket error 10060: Connection timed out", kCalls}}));
    EXPECT_GE(j["latency_seconds"]["min"].get<double>(), 0.9);
    EXPECT_LT(j["latency_seconds"]["max"].get<double>(), 3.0);
    // Each time-out closed its session: every call came on a new connection.
    EXPECT_EQ(peer.Accepted(), kCalls);
  }
}

// Seconds from the start of a run to its end, measured from outside.
template <typename F>
double SecondsOf(F&& run) {
  // The steady clock does not jump when the system time is set. Timing from outside includes start
  // and exit of the process, so a run that reports on time but hangs while ending is caught as
  // well.
  const auto began = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Beyond capacity: 2 users against a 20 ms server cannot make 1,000 calls a second. The run
// still ends at -z (plus the calls in flight, each within -t); the scheduled calls that
// never started are dropped, and every scheduled call is either made or dropped.
TEST(LoadEndToEnd, RunBeyondCapacityEndsOnTimeAndCountsItsDrops) {
  struct Case {
    const char* name;
    int delayMs;
    std::vector<std::string> args;
    // The rate times the duration: 1000 * 2 = 2000 calls for the slow server and 20 * 2 = 40 for
    // the stalled one.
    uint64_t scheduled;
    double limitSeconds;  // -z + -t, with room for a loaded machine
  } cases[] = {
      {"slow server", 20, {"--rate", "1000", "-c", "2", "-z", "2s", "-t", "1s"}, 2000, 3 + 3},
      // Calls in flight at the end are cut at -t, not waited for.
      {"stalled server", 5000, {"--rate", "20", "-c", "4", "-z", "2s", "-t", "1s"}, 40, 3 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scenario = "<?xml version=\"1.0\"?>\n<Scenario><Probe Delay=\"" +
                                 std::to_string(c.delayMs) + "\"/></Scenario>\n";
    SimProcess sim({"--scenario", TempFile(scenario).Path(), "--quiet"});
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "json"});
    LoadResult run;
    EXPECT_LT(SecondsOf([&] { run = RunLoad(Target(sim, args)); }), c.limitSeconds);
    EXPECT_EQ(run.ExitCode, 1) << run.Stderr;
    json j = ParseReport(run);
    const uint64_t count = j["count"], dropped = j["dropped"];
    EXPECT_EQ(count + dropped, c.scheduled) << count << " made, " << dropped << " dropped";
    // Two users at 20 ms a call manage at most about 100 calls a second, or 200 of the 2000. Four
    // users cut off at 1 s manage about 4 a second out of 20. Both are far below half, so the
    // bound holds on a slow machine too.
    EXPECT_GE(dropped, c.scheduled / 2);
    EXPECT_LT(j["total_seconds"].get<double>(), c.limitSeconds);
    EXPECT_LT(j["calls_per_second"].get<double>(), j["options"]["rate"].get<double>() / 2);
    uint64_t droppedBySecond = 0;
    // Drops are also booked to the second they belong to, and the seconds together must give the
    // total.
    for (const json& second : j["series"]) droppedBySecond += second["dropped"].get<uint64_t>();
    EXPECT_EQ(droppedBySecond, dropped);
    EXPECT_NE(run.Stderr.find("ovnetload: insufficient users: "), std::string::npos) << run.Stderr;
  }
}

TEST(LoadEndToEnd, StagesSetTheDurationAndRampTheRateOrTheUsers) {
  SimProcess sim({"--quiet"});
  // Open model from 0/s to 100/s over 1 s, then 100/s for 1 s: 50 + 100 calls scheduled.
  LoadResult run;
  EXPECT_LT(SecondsOf([&] {
              run = RunLoad(Target(sim, {"--rate", "0", "--stages", "1s:100,1s:100", "-c", "5",
                                         "--format", "json"}));
            }),
            6.0);
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  json j = ParseReport(run);
  EXPECT_EQ(j["count"].get<uint64_t>() + j["dropped"].get<uint64_t>(), 150u);
  // The report repeats the stages as they were typed.
  EXPECT_EQ(j["options"]["stages"], "1s:100,1s:100");
  EXPECT_GE(j["total_seconds"].get<double>(), 1.5);

  // Closed model: up to 3 users and back to none; never more calls in flight than users.
  EXPECT_LT(SecondsOf([&] {
              run = RunLoad(Target(sim, {"--stages", "1s:3,1s:3,500ms:0", "--format", "json"}));
            }),
            6.5);
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  j = ParseReport(run);
  EXPECT_GT(j["count"].get<uint64_t>(), 20u);
  // No -c is given here: the number of users reported is the highest target among the stages, 3
  // out of 3, 3 and 0.
  EXPECT_EQ(j["options"]["users"], 3);
  // The stages add up to 2.5 s, but the last one ramps down to no users, so calls may stop before
  // its end; the bound leaves room for that.
  EXPECT_GE(j["total_seconds"].get<double>(), 1.8);
  for (const json& second : j["series"]) EXPECT_LE(second["in_flight"].get<uint64_t>(), 3u);
}

TEST(LoadEndToEnd, SeriesHasEverySecondAndMergesByWallClock) {
  SimProcess sim({"--quiet"});
  TempFile a, b;
  // Two runs at once, as on two machines.
  LoadProcess first(Target(sim, {"-c", "2", "-z", "2s", "--format", "json", "-o", a.Path()}));
  LoadProcess second(Target(sim, {"-c", "3", "-z", "2s", "--format", "json", "-o", b.Path()}));
  ASSERT_EQ(first.Finish().ExitCode, 0);
  ASSERT_EQ(second.Finish().ExitCode, 0);
  std::map<std::string, uint64_t> expected;
  for (const TempFile* file : {&a, &b}) {
    const json j = json::parse(file->Read());
    uint64_t calls = 0, ok = 0;
    std::optional<ParsedTime> last;
    for (const json& s : j["series"]) {
      calls += s["calls"].get<uint64_t>();
      ok += s["ok"].get<uint64_t>();
      // Keyed by the time text, so a second found in both files is summed: 200 calls in one and
      // 300 in the other make 500 expected from the merge.
      expected[s["time"]] += s["calls"].get<uint64_t>();
      // The percentiles may be null, as there is nothing to compute them from in a second without
      // calls.
      EXPECT_TRUE(s["p50"].is_null() || s["p50"].get<double>() <= s["p99"].get<double>());
      // One entry for each second, none missing.
      const std::string time = s["time"];
      // The first 19 characters are the date and time down to the second. A zero fraction means
      // that entries start on whole seconds of the wall clock, which is what lets separate runs
      // line up.
      ASSERT_EQ(time.substr(19), ".000000Z") << time;
      const ParsedTime now = ParseTime(time);
      if (last) {
        EXPECT_EQ(now, *last + 1) << time;
      }
      last = now;
    }
    // A 2 s run that starts at .4 of a second touches three wall-clock seconds. The bounds allow
    // for one fewer and one more.
    EXPECT_GE(j["series"].size(), 2u);
    EXPECT_LE(j["series"].size(), 4u);
    EXPECT_EQ(calls, j["count"].get<uint64_t>());
    EXPECT_EQ(ok, j["ok"].get<uint64_t>());
  }
  LoadResult merged = RunLoad({"merge", a.Path(), b.Path(), "--format", "json"});
  ASSERT_EQ(merged.ExitCode, 0) << merged.Stderr;
  std::map<std::string, uint64_t> got;
  const json report = ParseReport(merged);
  for (const json& s : report["series"]) got[s["time"]] = s["calls"];
  // Comparing whole maps also fails on a second that is missing from the merge or was added by it.
  EXPECT_EQ(got, expected);
}

// The report and the per-call CSV of one run; rows come in time order even when an early
// call is answered late (the first call is held 500 ms).
TEST(LoadEndToEnd, CsvBesideTheReportInTimeOrder) {
  const char held[] = R"(<?xml version="1.0"?>
<Scenario><Probe Delay="500" Times="1"/></Scenario>
)";
  // The first entry is the open model with a fixed rate, the second the closed model. With four
  // users, three go on calling while the first call is held, so later calls are finished before
  // it.
  for (const std::vector<std::string>& model :
       {std::vector<std::string>{"--rate", "100", "-z", "1s"},
        std::vector<std::string>{"-z", "1s"}}) {
    SCOPED_TRACE(model[0]);
    SimProcess sim({"--scenario", TempFile(held).Path(), "--quiet"});
    TempFile rows;
    std::vector<std::string> args = model;
    args.insert(args.end(), {"-c", "4", "--format", "json", "--csv", rows.Path()});
    LoadResult run = RunLoad(Target(sim, args));
    ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
    const json j = ParseReport(run);
    std::istringstream in(rows.Read());
    std::string line;
    std::getline(in, line);
    // getline takes off the "\n" and leaves the "\r", so this also checks that lines end in CR LF.
    EXPECT_EQ(line, "time,user,latency_us,result\r");
    uint64_t count = 0;
    std::string previous;
    while (std::getline(in, line)) {
      ++count;
      const std::string time = line.substr(0, line.find(','));
      EXPECT_LE(previous, time) << "row " << count;  // ISO times sort as text
      previous = time;
    }
    EXPECT_EQ(count, j["count"].get<uint64_t>());
    // Guards the order check above, which would pass trivially on a file with hardly any rows.
    EXPECT_GT(count, 20u);
  }
}

TEST(LoadEndToEnd, ThroughTheTunnelFront) {
  // Port 0 leaves the choice of a free port to the simulator; HttpPort tells which one it took.
  SimProcess sim({"--http-port", "0"});
  LoadResult run =
      RunLoad(Target(sim, {"-u", "http://127.0.0.1:" + std::to_string(sim.HttpPort()) + "/tunnel",
                           "-c", "3", "-n", "30", "--format", "json"}));
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  json j = ParseReport(run);
  EXPECT_EQ(j["ok"], 30);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with the prefix.
  EXPECT_EQ(j["options"]["tunnel_url"].get<std::string>().rfind("http://", 0), 0u);
  EXPECT_EQ(CountCode(sim, 14), 30u);
}

TEST(LoadEndToEnd, TunnelUserWithoutPasswordGetsAHint) {
  SimProcess sim({"--http-port", "0", "--quiet"});
  const std::vector<std::string> args =
      Target(sim, {"-u", "http://127.0.0.1:" + std::to_string(sim.HttpPort()) + "/tunnel",
                   "--tunnel-user", "bob", "-c", "1", "-n", "1"});
  const std::string hint =
      "ovnetload: hint: HTTPTunnelUserName is set without a password: set "
      "OVNET_TUNNEL_PASSWORD (or the module's HTTPTunnelPassword)\n";
  EXPECT_NE(RunLoad(args).Stderr.find(hint), std::string::npos);
  // Any password silences the hint, even a wrong one. The exit status is left unchecked, since
  // this test is about the message alone.
  EXPECT_EQ(RunLoad(args, {"OVNET_TUNNEL_PASSWORD=x"}).Stderr.find("hint:"), std::string::npos);
}

TEST(LoadEndToEnd, FormatsTextCsvAndOutputFile) {
  SimProcess sim;
  LoadResult text = RunLoad(Target(sim, {"-c", "2", "-n", "20"}));
  ASSERT_EQ(text.ExitCode, 0) << text.Stderr;
  for (const char* part : {"Summary:", "Response time histogram:", "Latency distribution:",
                           "  99.9 % in ", "Results:\n  [OK]\t20 calls\n"}) {
    EXPECT_NE(text.Stdout.find(part), std::string::npos) << part << "\n" << text.Stdout;
  }

  TempFile csv;
  LoadResult run =
      RunLoad(Target(sim, {"-c", "4", "-n", "25", "--format", "csv", "-o", csv.Path()}));
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(run.Stdout, "");
  const std::string lines = csv.Read();
  EXPECT_EQ(lines.rfind("time,user,latency_us,result\r\n", 0), 0u);
  // 25 rows and the header line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 26);
  const std::regex line(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z,[1-4],\\d+\\.\\d{3},OK");
  std::istringstream in(lines);
  std::string first;
  std::getline(in, first);
  // The dot does not match "\r" in this regex grammar, so the first pattern allows it only as the
  // last character of the line. The second one checks the fields: microsecond time, user 1 to 4,
  // latency with three decimals, result.
  for (std::string l; std::getline(in, l);)
    EXPECT_TRUE(std::regex_match(l, std::regex(".*\r")) && std::regex_search(l, line)) << l;
}

TEST(LoadEndToEnd, MergeOfTwoRunsIsTheirSum) {
  SimProcess sim({"--scenario", TempFile(kScenario).Path()});
  TempFile a, b, merged;
  ASSERT_EQ(
      RunLoad(Target(sim, {"-c", "2", "-n", "40", "--format", "json", "-o", a.Path()})).ExitCode,
      0);
  // Status 1 is expected because service 26 fails each call, yet the report must have been written
  // to b for the merge below.
  ASSERT_EQ(
      RunLoad(
          Target(sim, UseCase("26", {"-c", "1", "-n", "5", "--format", "json", "-o", b.Path()})),
          kPassword)
          .ExitCode,
      1);
  LoadResult run = RunLoad({"merge", a.Path(), b.Path(), "--format", "json"});
  EXPECT_EQ(run.ExitCode, 1) << run.Stderr;
  const json ja = json::parse(a.Read()), jb = json::parse(b.Read()), j = ParseReport(run);
  EXPECT_EQ(j["count"], 45);
  EXPECT_EQ(j["ok"], 40);
  EXPECT_EQ(j["results"], json({{"OK", 40}, {"error 1001: Cliente inexistente", 5}}));
  EXPECT_EQ(j["started"], std::min(ja["started"], jb["started"]));
  EXPECT_EQ(j["ended"], std::max(ja["ended"], jb["ended"]));
  // The minimum is compared as an exact value, so the merge has to carry it over and not derive it
  // from the histogram buckets.
  EXPECT_DOUBLE_EQ(j["latency_seconds"]["min"].get<double>(),
                   std::min(ja["latency_seconds"]["min"].get<double>(),
                            jb["latency_seconds"]["min"].get<double>()));
  // Buckets are matched by their first element and their counts added. Equality with the merged
  // report means that merging loses no precision, which is possible because both runs use the same
  // bucket scheme.
  std::map<double, uint64_t> sum;
  for (const json* one : {&ja, &jb})
    for (const json& bucket : (*one)["histogram"]["buckets"])
      sum[bucket[0]] += bucket[1].get<uint64_t>();
  std::map<double, uint64_t> got;
  for (const json& bucket : j["histogram"]["buckets"]) got[bucket[0]] += bucket[1].get<uint64_t>();
  EXPECT_EQ(got, sum);

  // The text report of the same merge; a clean run alone merges to 0.
  run = RunLoad({"merge", a.Path(), "-o", merged.Path()});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_NE(merged.Read().find("  Count:\t40\n"), std::string::npos) << merged.Read();

  std::string other = a.Read();
  // 15 is the length of the scheme name replaced. Counts from different bucket schemes cannot be
  // added, so the merge must refuse the file and name both schemes.
  other.replace(other.find("log-linear-1pct"), 15, "exponential-2");
  TempFile foreign(other);
  run = RunLoad({"merge", a.Path(), foreign.Path()});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Stderr, "ovnetload: " + foreign.Path() +
                            ": histogram scheme 'exponential-2', not 'log-linear-1pct'\n");
  run = RunLoad({"merge", a.Path(), "/nonexistent/b.json"});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Stderr, "ovnetload: cannot read /nonexistent/b.json\n");
}

TEST(LoadEndToEnd, SigintEndsTheRunWithTheReportOfWhatWasDone) {
  SimProcess sim;
  LoadProcess load(Target(sim, {"-c", "4", "-z", "1m", "--format", "json"}));
  // Gives the users time to open their sessions and make some calls, so that there is something to
  // report when the signal arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto sent = std::chrono::steady_clock::now();
  load.Signal(SIGINT);
  LoadResult run = load.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  // An interrupted run is no failure: its status follows from the calls that were completed.
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  json j = ParseReport(run);
  EXPECT_GT(j["count"].get<uint64_t>(), 0u);
  EXPECT_EQ(j["errors"], 0);
  EXPECT_LT(j["total_seconds"].get<double>(), 10.0);
  // Calls cut short by the interrupt are not counted; every counted one was answered.
  EXPECT_GE(CountCode(sim, 14), j["count"].get<uint64_t>());
  // Each of the 4 users can have at most one call in flight when the signal comes, so the server
  // may have logged up to 4 more than were counted.
  EXPECT_LE(CountCode(sim, 14), j["count"].get<uint64_t>() + 4);
}

// A single call delayed by 1 s: the open model charges the calls scheduled behind it, the
// closed model hides them.
TEST(LoadEndToEnd, OpenModelShowsAStallInThePercentiles) {
  const char stall[] = R"(<?xml version="1.0"?>
<Scenario><Probe Delay="1000" Times="1"/></Scenario>
)";
  auto p99 = [&](std::vector<std::string> extra) {
    // A new simulator for each run, because the single delay is used up by the first probe it
    // receives.
    SimProcess sim({"--scenario", TempFile(stall).Path()});
    extra.insert(extra.end(), {"-c", "1", "-z", "5s", "--format", "json"});
    LoadResult run = RunLoad(Target(sim, extra));
    EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
    return ParseReport(run)["latency_seconds"]["p99"].get<double>();
  };
  // At 200 a second for 5 s, 1000 calls are due. Those due in the stalled second wait behind the
  // one user: a call due at 0.1 s has waited 0.9 s when the stall ends. About 100 calls wait over
  // 0.5 s, far more than the slowest 1 %.
  EXPECT_GE(p99({"--rate", "200"}), 0.5);
  // Here the stall is a single slow call among the many made in the remaining 4 s, too few to
  // reach the 99th percentile.
  EXPECT_LT(p99({}), 0.5);
}

TEST(LoadEndToEnd, BadArgumentsAndRefusedSessionsExitWith2) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Compared with the whole of stderr. An empty message means that only the path of the request
    // file is looked for.
    std::string message;
  };
  // mkstemps creates files for the owner alone, so the mode has to be widened for the
  // configuration to be refused.
  TempFile readable("[m]\nTimeOut=100\n");
  ::chmod(readable.Path().c_str(), 0644);
  // These cases must fail on an argument or a file before any connection matters, which is why a
  // fixed port will do; a connection error would not match the expected text.
  const std::vector<Case> cases = {
      {{"-H", "127.0.0.1", "-p", "1", "-c", "many"},
       {},
       "ovnetload: option -c needs a number of users from 1, not 'many'\n"
       "Try 'ovnetload --help' for the options.\n"},
      {{"-p", "1"},
       {},
       "ovnetload: no server given: -H HOST is required\n"
       "Try 'ovnetload --help' for the options.\n"},
      {{"-H", "127.0.0.1", "-p", "1", "--config", readable.Path(), "--module", "m"},
       {},
       "ovnetload: " + readable.Path() +
           ": other users can access it (mode 0644) and it may hold passwords; run chmod o-rwx "
           "on it\n"},
      {{"-H", "127.0.0.1", "-p", "1", "-o", "/nonexistent/report.txt"},
       {},
       "ovnetload: cannot write /nonexistent/report.txt: No such file or directory\n"},
      {{"-H", "127.0.0.1", "-p", "1", "--use-case", "12", "--service", "25", "--user", "ana",
        "--request", "/nonexistent/request.xml"},
       kPassword,
       ""},
  };
  for (const Case& c : cases) {
    LoadResult run = RunLoad(c.args, c.env);
    EXPECT_EQ(run.ExitCode, 2) << run.Stderr;
    if (!c.message.empty()) {
      EXPECT_EQ(run.Stderr, c.message);
    } else {
      EXPECT_NE(run.Stderr.find("/nonexistent/request.xml"), std::string::npos) << run.Stderr;
    }
    EXPECT_EQ(run.Stdout, "");
  }

  // Nothing listens on the port of a stopped simulator: every session is refused.
  int port = 0;
  {
    SimProcess gone;
    port = gone.Port();
  }
  LoadResult run = RunLoad({"-H", "127.0.0.1", "-p", std::to_string(port), "-c", "3"});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Stderr.rfind("ovnetload: no session could be opened: ", 0), 0u) << run.Stderr;
  EXPECT_NE(run.Stderr.find("refused"), std::string::npos) << run.Stderr;
  EXPECT_EQ(run.Stdout, "");
}

// With thresholds they alone decide the exit status, for a run as for a merge; without,
// any failed call fails the run.
TEST(LoadEndToEnd, ThresholdsDecideTheExitStatus) {
  SimProcess sim({"--scenario", TempFile(kScenario).Path(), "--quiet"});
  // Made once here from ten failed calls and merged again under different thresholds at the end of
  // the test.
  TempFile failing;
  ASSERT_EQ(RunLoad(Target(sim, UseCase("26", {"-c", "2", "-n", "10", "--format", "json", "-o",
                                               failing.Path()})),
                    kPassword)
                .ExitCode,
            1);
  struct Case {
    std::vector<std::string> args;
    // The thresholds work both ways: "errors<=100%" passes although all ten calls failed, and
    // "rate>1000000" fails a run without a failed call. With "%" the share of errors is compared,
    // 10 of 10 being 100.00 %; without it the number, so 10 fails "errors<5".
    int exit;
    const char* listed;  // in the text report
  } cases[] = {
      {UseCase("25", {"-n", "20", "--threshold", "p99<1m", "--threshold", "errors<1%"}), 0,
       "  errors<1%        passed  (errors 0.00 %)\n"},
      {UseCase("25", {"-n", "20", "--threshold", "p99<1m", "--threshold", "rate>1000000"}), 1,
       "  rate>1000000     FAILED  ("},
      {UseCase("26", {"-n", "10"}), 1, nullptr},
      {UseCase("26", {"-n", "10", "--threshold", "errors<=100%"}), 0,
       "  errors<=100%     passed  (errors 100.00 %)\n"},
      {UseCase("26", {"-n", "10", "--threshold", "errors<5"}), 1,
       "  errors<5         FAILED  (errors 10)\n"},
  };
  for (const Case& c : cases) {
    LoadResult run = RunLoad(Target(sim, c.args), kPassword);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(run.ExitCode, c.exit) << run.Stderr;
    if (c.listed) {
      EXPECT_NE(run.Stdout.find(c.listed), std::string::npos) << run.Stdout;
    }
  }
  EXPECT_EQ(RunLoad({"merge", failing.Path(), "--threshold", "errors<=100%"}).ExitCode, 0);
  EXPECT_EQ(RunLoad({"merge", failing.Path(), "--threshold", "errors<1"}).ExitCode, 1);
  // A latency threshold needs a unit: "p99<1m" is accepted above, while a bare 1 is rejected as a
  // bad argument with status 2, apart from the 1 of a missed threshold.
  LoadResult bad = RunLoad({"merge", failing.Path(), "--threshold", "p99<1"});
  EXPECT_EQ(bad.ExitCode, 2);
  EXPECT_NE(bad.Stderr.find("option --threshold needs METRIC<VALUE"), std::string::npos)
      << bad.Stderr;
}

TEST(LoadEndToEnd, HelpAndVersion) {
  LoadResult help = RunLoad({"--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_EQ(help.Stdout.rfind("Usage: ovnetload -H HOST -p PORT [options]\n", 0), 0u);
  LoadResult version = RunLoad({"-V"});
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_EQ(version.Stdout.rfind("ovnetload ", 0), 0u);
}

}  // namespace
}  // namespace ovnet
