// ovnetload's parts without a server: durations, the command line, the histogram, the
// reports and merging them.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "LoadHistogram.h"
#include "LoadOptions.h"
#include "LoadProgress.h"
#include "LoadReport.h"
#include "support/TestSupport.h"

namespace ovnet {
namespace {

using namespace std::chrono_literals;

TEST(LoadDuration, ReadsNumbersWithUnits) {
  struct Case {
    const char* text;
    std::optional<LoadDuration> expected;
  } cases[] = {
      {"500ms", 500ms},
      {"30s", 30s},
      {"2m", 2min},
      {"1h", 1h},
      {"1.5s", 1500ms},
      {"0.25ms", 250us},
      {"0s", 0s},
      {"5", std::nullopt},
      {"s", std::nullopt},
      {"5x", std::nullopt},
      {"-1s", std::nullopt},
      {"1e3s", std::nullopt},
      {"5 s", std::nullopt},
      {"", std::nullopt},
      {"99999999h", std::nullopt},
      {"5sec", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLoadDuration(c.text), c.expected) << c.text;
}

TEST(LoadDuration, FormatsWhatItReadsBack) {
  for (LoadDuration d : {LoadDuration(500ms), LoadDuration(30s), LoadDuration(2min),
                         LoadDuration(1h), LoadDuration(1500ms), LoadDuration(250us)}) {
    EXPECT_EQ(ParseLoadDuration(FormatLoadDuration(d)), d) << FormatLoadDuration(d);
  }
  EXPECT_EQ(FormatLoadDuration(90s), "90s");
  EXPECT_EQ(FormatLoadDuration(2min), "2m");
}

std::vector<std::string> Args(std::initializer_list<const char*> extra) {
  std::vector<std::string> args{"-H", "127.0.0.1", "-p", "5345"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(LoadCommandLine, DefaultsAndCaps) {
  LoadCommand command = ParseLoadCommand(Args({}));
  ASSERT_TRUE(std::holds_alternative<LoadOptions>(command));
  const LoadOptions& o = std::get<LoadOptions>(command);
  EXPECT_EQ(o.Users, 10);
  EXPECT_EQ(o.Calls, 200);
  EXPECT_EQ(o.SystemCode, "48");
  EXPECT_EQ(o.Timeout, 10s);
  EXPECT_EQ(o.Format, LoadFormat::Text);
  EXPECT_FALSE(o.UseCase);

  // Users are capped to the calls; a duration alone means no call limit.
  EXPECT_EQ(std::get<LoadOptions>(ParseLoadCommand(Args({"-c", "50", "-n", "20"}))).Users, 20);
  const LoadOptions timed = std::get<LoadOptions>(ParseLoadCommand(Args({"-z", "2s"})));
  EXPECT_FALSE(timed.Calls);
  EXPECT_EQ(timed.Duration, 2s);
  const LoadOptions both = std::get<LoadOptions>(ParseLoadCommand(Args({"-n", "7", "-z", "3s"})));
  EXPECT_EQ(both.Calls, 7);
  EXPECT_EQ(both.Duration, 3s);

  const LoadOptions uc = std::get<LoadOptions>(ParseLoadCommand(
      Args({"--use-case", "$C", "--service", "Consultar", "--user", "ana", "--format=json"})));
  EXPECT_EQ(uc.UseCase, 12);
  EXPECT_EQ(uc.Format, LoadFormat::Json);

  EXPECT_TRUE(std::holds_alternative<LoadHelp>(ParseLoadCommand({"-h"})));
  EXPECT_TRUE(std::holds_alternative<LoadVersion>(ParseLoadCommand({"-V"})));
  const auto merge = std::get<LoadMergeOptions>(
      ParseLoadCommand({"merge", "a.json", "--format", "json", "b.json"}));
  EXPECT_EQ(merge.Files, (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(merge.Format, LoadFormat::Json);
}

TEST(LoadCommandLine, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-p", "5345"}, "no server given: -H HOST is required"},
      {{"-H", "h"}, "no port given: -p PORT is required"},
      {Args({"--bogus"}), "unknown option '--bogus'"},
      {Args({"--bogus=1"}), "unknown option '--bogus'"},
      {Args({"stray"}), "unexpected argument 'stray'"},
      {Args({"-c"}), "option -c needs a value"},
      {{"-H", "h", "-p", "0"}, "option -p needs a port number from 1 to 65535, not '0'"},
      {{"-H", "h", "-p", "http"}, "option -p needs a port number from 1 to 65535, not 'http'"},
      {Args({"-c", "0"}), "option -c needs a number of users from 1, not '0'"},
      {Args({"-c", "ten"}), "option -c needs a number of users from 1, not 'ten'"},
      {Args({"-n", "-5"}), "option -n needs a number of calls from 1, not '-5'"},
      {Args({"-z", "30"}),
       "option -z needs a duration with a unit, such as 500ms, 30s, 2m or 1h, not '30'"},
      {Args({"-t", "0s"}),
       "option -t needs a duration with a unit, such as 500ms, 30s, 2m or 1h, not '0s'"},
      {Args({"--warmup", "1d"}),
       "option --warmup needs a duration with a unit, such as 500ms, 30s, 2m or 1h, not '1d'"},
      {Args({"--rate", "0"}), "option --rate needs calls per second above 0, not '0'"},
      {Args({"--rate", "fast"}), "option --rate needs calls per second above 0, not 'fast'"},
      {Args({"--format", "xml"}), "option --format needs text, json or csv, not 'xml'"},
      {Args({"--http-version", "2"}), "option --http-version needs 1.0 or 1.1, not '2'"},
      {Args({"-u", "http://u:secret@gw/tunnel"}),
       "the tunnel URL must not hold a password: give it in OVNET_TUNNEL_PASSWORD or the "
       "module's HTTPTunnelPassword"},
      {Args({"--proxy", "proxyhost"}), "option --proxy needs HOST:PORT, not 'proxyhost'"},
      {Args({"--tunnel-user", "t"}), "the tunnel options need the tunnel URL: -u URL"},
      {Args({"--config", "f.ini"}), "--config FILE and --module NAME go together"},
      {Args({"--use-case", "12", "--user", "ana"}), "--use-case needs --service CODE|SIGNAL"},
      {Args({"--use-case", "12", "--service", "1"}), "--use-case needs --user USER"},
      {Args({"--use-case", "x"}), "option --use-case needs an integer use-case code, not 'x'"},
      {Args({"--service", "25"}), "--service, --request and --user need --use-case CODE"},
      {{"merge"}, "merge needs at least one JSON report"},
      {{"merge", "a.json", "--format", "csv"},
       "merge cannot write csv: a run's JSON report holds no calls"},
      {{"merge", "a.json", "-c", "3"}, "unknown option for merge '-c'"},
  };
  for (const Case& c : cases) {
    LoadCommand command = ParseLoadCommand(c.args);
    ASSERT_TRUE(std::holds_alternative<LoadUsageError>(command)) << c.message;
    EXPECT_EQ(std::get<LoadUsageError>(command).Message, c.message);
  }
}

class LoadModuleFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/ovnetload-module-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  void Write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_, std::ios::binary) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::string path_;
};

TEST_F(LoadModuleFile, LoginPasswordFromTheModuleUnlessTheEnvironmentHasOne) {
  Write("[uc]\nPassword=from file\n");
  const LoadModule module = ReadLoadModule(path_, "uc");
  const LoadOptions o = std::get<LoadOptions>(
      ParseLoadCommand(Args({"--use-case", "3", "--service", "1", "--user", "ana", "-t", "1s"})));
  ::unsetenv("OVNET_PASSWORD");
  EXPECT_EQ(LoadConnectionString(o, module),
            "Password=from file;Provider=tcp/ip;ServerName=127.0.0.1;PortNumber=5345;"
            "SystemCode=48;TimeOut=1000;UserName=ana");
  ::setenv("OVNET_PASSWORD", "env", 1);
  EXPECT_EQ(LoadConnectionString(o, module),
            "Password=env;Provider=tcp/ip;ServerName=127.0.0.1;PortNumber=5345;"
            "SystemCode=48;TimeOut=1000;UserName=ana");
  ::unsetenv("OVNET_PASSWORD");
}

TEST_F(LoadModuleFile, OptionsOverrideTheModuleAndPasswordsComeFromTheEnvironment) {
  Write(
      "[gw]\nHTTPTunnelURL=http://gw/tunnel\nHTTPTunnelUserName=file\nTimeOut=99\n"
      "[other]\nSystemCode=1\n");
  const LoadModule module = ReadLoadModule(path_, "gw");
  ASSERT_EQ(module.size(), 3u);
  LoadOptions o = std::get<LoadOptions>(
      ParseLoadCommand(Args({"--config", path_.c_str(), "--module", "gw", "--tunnel-user", "opt",
                             "--use-case", "3", "--service", "1", "--user", "ana"})));
  ::setenv("OVNET_PASSWORD", "env", 1);
  ::setenv("OVNET_TUNNEL_PASSWORD", "a;b", 1);
  EXPECT_EQ(LoadConnectionString(o, module),
            "HTTPTunnelURL=http://gw/tunnel;HTTPTunnelUserName=opt;TimeOut=10000;"
            "Provider=http;ServerName=127.0.0.1;PortNumber=5345;SystemCode=48;"
            "HTTPTunnelPassword=\"a;b\";UserName=ana;Password=env");
  ::unsetenv("OVNET_PASSWORD");
  ::unsetenv("OVNET_TUNNEL_PASSWORD");
  EXPECT_EQ(LoadConnectionString(std::get<LoadOptions>(ParseLoadCommand(Args({"-t", "2s"}))), {}),
            "Provider=tcp/ip;ServerName=127.0.0.1;PortNumber=5345;SystemCode=48;TimeOut=2000");
}

TEST_F(LoadModuleFile, RefusesFilesOthersReadAndValuesWithSemicolons) {
  Write("[gw]\nTimeOut=5\n", 0604);
  EXPECT_THROW_MSG(ReadLoadModule(path_, "gw"), std::runtime_error,
                   path_ +
                       ": other users can access it (mode 0604) and it may hold passwords; run "
                       "chmod o-rwx on it");
  Write("[gw]\nHTTPTunnelPassword=a;b\n");
  EXPECT_THROW_MSG(ReadLoadModule(path_, "gw"), std::runtime_error,
                   path_ + ": line 2: the value of HTTPTunnelPassword holds ';'");
  Write("[gw]\nTimeOut=5\n");
  EXPECT_THROW_MSG(ReadLoadModule(path_, "none"), std::runtime_error,
                   "no module [none] in " + path_);
}

TEST(LoadHistogramTest, BucketsHoldEveryValueWithinOnePercent) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> exponent(3.0, std::log10(3.6e12));
  for (int i = 0; i < 100000; ++i) {
    const int64_t ns = static_cast<int64_t>(std::pow(10.0, exponent(random)));
    const size_t index = LoadHistogram::IndexOf(ns);
    const int64_t upper = LoadHistogram::UpperBound(index);
    ASSERT_GT(upper, ns);
    ASSERT_LE(static_cast<double>(upper - ns), 0.01 * static_cast<double>(ns)) << ns;
    if (index > 0) {
      ASSERT_LE(LoadHistogram::UpperBound(index - 1), ns) << ns;
    }
  }
  // Longer than an hour lands in the last bucket.
  LoadHistogram h;
  h.Add(10 * LoadHistogram::kMaxNanoseconds);
  EXPECT_EQ(LoadHistogram::IndexOf(10 * LoadHistogram::kMaxNanoseconds), h.BucketCount() - 1);
}

TEST(LoadHistogramTest, PercentilesAndBucketsByBound) {
  LoadHistogram h;
  EXPECT_FALSE(h.Percentile(50));
  for (int64_t us = 1; us <= 1000; ++us) h.Add(us * 1000);
  for (double p : {10.0, 50.0, 99.0, 99.9, 100.0}) {
    const double exact = p * 10 * 1000;  // ns
    const double got = static_cast<double>(*h.Percentile(p));
    EXPECT_GE(got, exact) << p;
    EXPECT_LE(got, exact * 1.01) << p;
  }
  LoadHistogram copy;
  for (size_t i = 0; i < h.BucketCount(); ++i)
    if (h.BucketCountAt(i) > 0) {
      ASSERT_TRUE(copy.AddToBucket(LoadHistogram::UpperBound(i), h.BucketCountAt(i)));
    }
  EXPECT_EQ(copy.Count(), h.Count());
  EXPECT_EQ(copy.Percentile(90), h.Percentile(90));
  EXPECT_FALSE(copy.AddToBucket(1'000'001, 1));  // not a bucket's bound
}

LoadResults SampleRun(std::chrono::seconds startOffset, int calls, int64_t baseNs) {
  LoadResults r;
  r.Started = LoadResults::WallClock::time_point(std::chrono::seconds(1'800'000'000) + startOffset);
  r.Ended = r.Started + 2s;
  r.TotalSeconds = 2;
  for (int i = 0; i < calls; ++i) r.Record(baseNs + i * 1000, kLoadResultOk);
  r.Record(baseNs, LoadServerErrorResult(1001, "Cliente inexistente\r\nlinha 2"));
  r.Record(std::nullopt, kLoadResultOpen);
  r.Record(baseNs, LoadFailureResult("10054 Connection reset by peer"));
  return r;
}

TEST(LoadReportTest, JsonHoldsTheKeysAndReadsBack) {
  LoadResults r = SampleRun(0s, 100, 2'000'000);
  r.OptionsJson = LoadOptionsJson(std::get<LoadOptions>(ParseLoadCommand(Args({"-z", "2s"}))));
  const nlohmann::json j = nlohmann::json::parse(LoadJsonReport(r));
  EXPECT_EQ(j["count"], 103);
  EXPECT_EQ(j["ok"], 100);
  EXPECT_EQ(j["errors"], 3);
  EXPECT_EQ(j["started"], "2027-01-15T08:00:00.000000Z");
  EXPECT_EQ(j["ended"], "2027-01-15T08:00:02.000000Z");
  EXPECT_DOUBLE_EQ(j["calls_per_second"].get<double>(), 51.5);
  EXPECT_EQ(j["options"]["duration"], "2s");
  EXPECT_EQ(j["results"]["error 1001: Cliente inexistente  linha 2"], 1);
  EXPECT_EQ(j["results"]["open"], 1);
  for (const char* key :
       {"min", "mean", "max", "p10", "p25", "p50", "p75", "p90", "p95", "p99", "p999"}) {
    EXPECT_TRUE(j["latency_seconds"][key].is_number()) << key;
  }
  EXPECT_DOUBLE_EQ(j["latency_seconds"]["min"].get<double>(), 0.002);
  EXPECT_DOUBLE_EQ(j["latency_seconds"]["max"].get<double>(), 0.002099);
  EXPECT_EQ(j["histogram"]["scheme"], "log-linear-1pct");

  char name[] = "/tmp/ovnetload-report-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(name) << LoadJsonReport(r);
  const LoadResults back = ReadLoadJsonReport(name);
  EXPECT_EQ(back.Count, r.Count);
  EXPECT_EQ(back.Results, r.Results);
  EXPECT_EQ(back.Histogram.Count(), r.Histogram.Count());
  EXPECT_EQ(back.MinNs, r.MinNs);
  EXPECT_EQ(back.MaxNs, r.MaxNs);
  EXPECT_EQ(LoadJsonReport(back), LoadJsonReport(r));

  std::string other = LoadJsonReport(r);
  other.replace(other.find("log-linear-1pct"), 15, "hdr-3-digits");
  std::ofstream(name) << other;
  EXPECT_THROW_MSG(ReadLoadJsonReport(name), std::runtime_error,
                   std::string(name) + ": histogram scheme 'hdr-3-digits', not 'log-linear-1pct'");
  std::ofstream(name) << "{\"count\": 3}";
  EXPECT_THROW_MSG(ReadLoadJsonReport(name), std::runtime_error,
                   std::string(name) + ": not an ovnetload JSON report (no \"histogram\")");
  ::unlink(name);
}

TEST(LoadReportTest, MergeSumsCountsAndSpansBothRuns) {
  LoadResults a = SampleRun(0s, 100, 1'000'000);
  const LoadResults b = SampleRun(1s, 50, 5'000'000);
  LoadResults merged;
  merged.Merge(a);
  merged.Merge(b);
  EXPECT_EQ(merged.Count, 156u);
  EXPECT_EQ(merged.Ok, 150u);
  EXPECT_EQ(merged.Results.at("open"), 2u);
  EXPECT_EQ(merged.Histogram.Count(), 154u);
  EXPECT_EQ(merged.MinNs, 1'000'000);
  EXPECT_EQ(merged.MaxNs, 5'049'000);
  EXPECT_DOUBLE_EQ(merged.TotalSeconds, 3.0);
  EXPECT_EQ(LoadExitStatus(merged), 1);
  LoadResults clean;
  clean.Record(1000, kLoadResultOk);
  EXPECT_EQ(LoadExitStatus(clean), 0);
}

TEST(LoadReportTest, TextShowsSummaryHistogramDistributionAndResults) {
  const std::string text = LoadTextReport(SampleRun(0s, 100, 2'000'000));
  for (const char* part : {"Summary:", "  Count:\t103\n", "  Total:\t2000.00 ms\n",
                           "  Slowest:\t2.10 ms\n", "  Fastest:\t2.00 ms\n", "Calls/sec:\t51.50\n",
                           "Response time histogram:", "Latency distribution:", "  10 % in ",
                           "  99.9 % in ", "Results:\n  [OK]\t100 calls\n", "  [open]\t1 call\n",
                           "  [10054 Connection reset by peer]\t1 call\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // The first mark is the fastest call's.
  const size_t marks = text.find("Response time histogram:\n") + 25;
  EXPECT_EQ(text.substr(marks, 24), "  2.000      [10]      |") << text;
}

TEST(LoadReportTest, CsvQuotesAsRfc4180) {
  const auto at =
      LoadResults::WallClock::time_point(std::chrono::microseconds(1'800'000'000'123'456));
  EXPECT_EQ(LoadCsvHeader(), "time,user,latency_us,result\r\n");
  EXPECT_EQ(LoadCsvLine(at, 3, 1'234'567, "OK"), "2027-01-15T08:00:00.123456Z,3,1234.567,OK\r\n");
  EXPECT_EQ(LoadCsvLine(at, 1, std::nullopt, "open"), "2027-01-15T08:00:00.123456Z,1,,open\r\n");
  EXPECT_EQ(LoadCsvLine(at, 1, 1000, "error 7: a, \"b\""),
            "2027-01-15T08:00:00.123456Z,1,1.000,\"error 7: a, \"\"b\"\"\"\r\n");
  EXPECT_EQ(ParseIsoTime("2027-01-15T08:00:00.123456Z"), at);
  EXPECT_FALSE(ParseIsoTime("2027-01-15 08:00:00Z"));
}

TEST(LoadProgressTest, LineShowsShareTimesRateAndErrors) {
  LoadProgressState state;
  state.ElapsedSeconds = 2;
  state.Done = 0.5;
  state.RemainingSeconds = 2;
  state.Calls = 300;
  state.Errors = 1;
  EXPECT_EQ(LoadProgressLine(state),
            "[===============>              ]  50%  2.0s elapsed  2.0s left  150.0 calls/s  "
            "1 error");
  state = {};
  state.WarmingUp = true;
  EXPECT_EQ(LoadProgressLine(state),
            "[>                             ]   0%  0.0s elapsed  ?s left  0.0 calls/s  0 errors"
            "  (warming up)");
}

}  // namespace
}  // namespace ovnet
