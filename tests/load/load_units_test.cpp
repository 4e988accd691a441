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
#include "LoadProfile.h"
#include "LoadProgress.h"
#include "LoadReport.h"
#include "support/TestSupport.h"

namespace ovnet {
namespace {

using namespace std::chrono_literals;

// A null expected value means the text must be refused. The number may hold a decimal point but no
// sign, exponent or space, and the unit is required even where the number alone would be clear.
// 99999999h is well formed and still refused, because the size of the result is limited as well.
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
  // The optionals are compared whole, so one check covers both a wrong value and a text wrongly
  // accepted or refused.
  for (const Case& c : cases) EXPECT_EQ(ParseLoadDuration(c.text), c.expected) << c.text;
}

TEST(LoadDuration, FormatsWhatItReadsBack) {
  // The round trip only needs the text to read back as the same duration. How 1500ms or 250us is
  // spelled is left open here.
  for (LoadDuration d : {LoadDuration(500ms), LoadDuration(30s), LoadDuration(2min),
                         LoadDuration(1h), LoadDuration(1500ms), LoadDuration(250us)}) {
    EXPECT_EQ(ParseLoadDuration(FormatLoadDuration(d)), d) << FormatLoadDuration(d);
  }
  // 90 s is not a whole number of minutes, so it stays in seconds, while 120 s becomes 2m.
  EXPECT_EQ(FormatLoadDuration(90s), "90s");
  EXPECT_EQ(FormatLoadDuration(2min), "2m");
}

// Puts the required server and port ahead of the options under test, so that a case fails or
// passes for its own options alone. The same host and port come back in the connection strings
// expected further down.
std::vector<std::string> Args(std::initializer_list<const char*> extra) {
  std::vector<std::string> args{"-H", "127.0.0.1", "-p", "5345"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(LoadCommandLine, DefaultsAndCaps) {
  LoadCommand command = ParseLoadCommand(Args({}));
  ASSERT_TRUE(std::holds_alternative<LoadOptions>(command));
  // The reference points into command, which must therefore stay a named variable for as long as o
  // is used.
  const LoadOptions& o = std::get<LoadOptions>(command);
  EXPECT_EQ(o.Users, 10);
  EXPECT_EQ(o.Calls, 200);
  EXPECT_EQ(o.SystemCode, "48");
  EXPECT_EQ(o.Timeout, 10s);
  EXPECT_EQ(o.Format, LoadFormat::Text);
  EXPECT_FALSE(o.UseCase);

  // Users are capped to the calls; a duration alone means no call limit.
  EXPECT_EQ(std::get<LoadOptions>(ParseLoadCommand(Args({"-c", "50", "-n", "20"}))).Users, 20);
  // Taken as a copy because the parsed command is a temporary that is gone at the end of the
  // statement.
  const LoadOptions timed = std::get<LoadOptions>(ParseLoadCommand(Args({"-z", "2s"})));
  EXPECT_FALSE(timed.Calls);
  EXPECT_EQ(timed.Duration, 2s);
  // A call limit and a duration do not exclude each other: both are kept when both are given.
  const LoadOptions both = std::get<LoadOptions>(ParseLoadCommand(Args({"-n", "7", "-z", "3s"})));
  EXPECT_EQ(both.Calls, 7);
  EXPECT_EQ(both.Duration, 3s);

  // The use-case code may be written in hexadecimal with a leading $, so $C is 12. The format uses
  // the other spelling of an option's value, joined with an equals sign.
  const LoadOptions uc = std::get<LoadOptions>(ParseLoadCommand(
      Args({"--use-case", "$C", "--service", "Consultar", "--user", "ana", "--format=json"})));
  EXPECT_EQ(uc.UseCase, 12);
  EXPECT_EQ(uc.Format, LoadFormat::Json);

  // Help and version need no server or port, so these two go without Args.
  EXPECT_TRUE(std::holds_alternative<LoadHelp>(ParseLoadCommand({"-h"})));
  EXPECT_TRUE(std::holds_alternative<LoadVersion>(ParseLoadCommand({"-V"})));
  // The word merge comes first and selects another set of options. File names may stand on both
  // sides of an option and keep their order.
  const auto merge = std::get<LoadMergeOptions>(
      ParseLoadCommand({"merge", "a.json", "--format", "json", "b.json"}));
  EXPECT_EQ(merge.Files, (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(merge.Format, LoadFormat::Json);
}

// Each case holds one mistake and the whole message it must produce, so rewording a message means
// changing it here too. Cases about the host or the port spell out their arguments, because Args
// would supply a valid pair first.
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
    // This has to stop the test, since std::get on another alternative would throw instead of
    // reporting which case failed.
    ASSERT_TRUE(std::holds_alternative<LoadUsageError>(command)) << c.message;
    EXPECT_EQ(std::get<LoadUsageError>(command).Message, c.message);
  }
}

// A stage is DURATION:TARGET. The duration must be above zero and have a unit, while the target
// may be 0, which is how a ramp goes down to nothing. Only a comma separates stages, and an empty
// stage at either end refuses the whole list.
TEST(LoadStages, ParsesStagesAndRefusesBadOnes) {
  struct Case {
    const char* text;
    std::optional<std::vector<LoadStage>> expected;
  } cases[] = {
      {"30s:100,2m:100,30s:0", std::vector<LoadStage>{{30s, 100}, {2min, 100}, {30s, 0}}},
      {"1.5s:2.5", std::vector<LoadStage>{{1500ms, 2.5}}},
      {"500ms:0", std::vector<LoadStage>{{500ms, 0}}},
      {"", std::nullopt},
      {"30s", std::nullopt},
      {"30:100", std::nullopt},
      {"0s:5", std::nullopt},
      {"30s:-1", std::nullopt},
      {"30s:1e3", std::nullopt},
      {"30s:", std::nullopt},
      {"30s:100,", std::nullopt},
      {",30s:100", std::nullopt},
      {"30s:100;1m:5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLoadStages(c.text), c.expected) << c.text;
    if (c.expected) {
      // Compares the parsed stages and not the text, so the formatter may spell a duration
      // differently from the input.
      EXPECT_EQ(ParseLoadStages(FormatLoadStages(*c.expected)), c.expected) << c.text;
    }
  }
}

// Stages drive the call rate when --rate is given and the number of users when it is not. In the
// first case the users made are the largest of 1, 5, 20 and 0, which is 20, starting from 1. With
// -c 3 and a target of 2 the start is the larger, so 3 are made.
TEST(LoadStages, CommandLineRampsRateOrUsers) {
  struct Case {
    std::vector<std::string> args;
    std::optional<double> rate;
    int64_t users;
    int64_t startUsers;
  } accepted[] = {
      // Without --rate the users ramp, from -c or else from one; as many users as the
      // largest stage asks for are made.
      {Args({"--stages", "10s:5,10s:20,5s:0"}), std::nullopt, 20, 1},
      {Args({"-c", "3", "--stages", "10s:2"}), std::nullopt, 3, 3},
      // With --rate the rate ramps from it (0 only here) and -c stays the users.
      {Args({"--rate", "0", "--stages", "10s:100"}), 0.0, 10, 1},
      {Args({"--rate", "50", "-c", "4", "--stages", "10s:100"}), 50.0, 4, 1},
  };
  for (const Case& c : accepted) {
    LoadCommand command = ParseLoadCommand(c.args);
    // The streamed text is evaluated only when the assertion fails, so fetching the usage error
    // does not throw for a command that was accepted.
    ASSERT_TRUE(std::holds_alternative<LoadOptions>(command))
        << std::get<LoadUsageError>(command).Message;
    const LoadOptions& o = std::get<LoadOptions>(command);
    EXPECT_EQ(o.Rate, c.rate);
    EXPECT_EQ(o.Users, c.users);
    EXPECT_EQ(o.StartUsers, c.startUsers);
    EXPECT_FALSE(o.Calls);  // the stages are the duration
    EXPECT_FALSE(o.Duration);
  }
  // A rate of 0 is refused here with -z although it was accepted above with --stages: without a
  // ramp it would never make a call. The conflict with -z or -n is found whichever option comes
  // first.
  struct Refused {
    std::vector<std::string> args;
    const char* message;
  } refused[] = {
      {Args({"--stages", "10s:5", "-z", "1m"}),
       "--stages sets the duration: -z and -n cannot go with it"},
      {Args({"-n", "5", "--stages", "10s:5"}),
       "--stages sets the duration: -z and -n cannot go with it"},
      {Args({"--stages", "10s:2.5"}),
       "without --rate, --stages ramps users: each target must be a whole number"},
      {Args({"--stages", "10s"}),
       "option --stages needs DURATION:TARGET stages separated by commas, such as "
       "30s:100,2m:100, not '10s'"},
      {Args({"--rate", "0", "-z", "1s"}), "option --rate needs calls per second above 0, not '0'"},
      {Args({"--format", "csv", "--csv", "calls.csv"}),
       "--csv FILE goes beside --format text or json"},
  };
  for (const Refused& c : refused) {
    LoadCommand command = ParseLoadCommand(c.args);
    ASSERT_TRUE(std::holds_alternative<LoadUsageError>(command)) << c.message;
    EXPECT_EQ(std::get<LoadUsageError>(command).Message, c.message);
  }
}

// DueBy gives the number of calls due up to a time, which is the area under the rate, and
// TimeOfCall goes the other way. The test checks both against areas worked out by hand and against
// each other.
TEST(LoadProfileTest, CallsFollowTheRampAndStopWhereItEnds) {
  // 10/s for 1 s, down to 0 over 1 s, 0 for 1 s, up to 10 over 1 s: 10 + 5 + 0 + 5 calls.
  const LoadProfile ramp = LoadProfile::Of(10, 0s, {{1s, 10}, {1s, 0}, {1s, 0}, {1s, 10}});
  // The areas are 10 for the level second, 5 for the triangle down, 0 for the pause and 5 for the
  // triangle up.
  EXPECT_DOUBLE_EQ(ramp.DueBy(4), 20);
  // Halfway down the ramp from 10 to 0.
  EXPECT_DOUBLE_EQ(ramp.LevelAt(1.5), 5);
  // On the last ramp the rate is 10t, so 5t² calls are due t seconds into it. Call 16 is the first
  // after the 15 already due, hence 5t² = 1 and t = sqrt(0.2), about 0.447 s after second 3. Call
  // 15 is reached at 2.0 and stays the count all through the pause; the earliest of those times is
  // the answer.
  struct Case {
    uint64_t call;
    std::optional<double> at;
  } cases[] = {
      {0, 0.0},
      {5, 0.5},
      {10, 1.0},
      {15, 2.0},                 // the last call of the ramp down
      {16, 3 + std::sqrt(0.2)},  // none in the pause: the next comes on the ramp up
      {20, 4.0},
      {21, std::nullopt},  // beyond the last stage
  };
  for (const Case& c : cases) {
    std::optional<double> at = ramp.TimeOfCall(c.call);
    // Presence is settled first, so that c.at can be read without a check once at holds a value.
    ASSERT_EQ(at.has_value(), c.at.has_value()) << c.call;
    if (at) {
      EXPECT_NEAR(*at, *c.at, 1e-9) << c.call;
      // Putting the time back into DueBy must give the call's number again, within rounding.
      EXPECT_NEAR(ramp.DueBy(*at), static_cast<double>(c.call), 1e-6) << c.call;
    }
  }
  // From 0/s: the first call at once, the rest as the integral reaches each number.
  const LoadProfile fromZero = LoadProfile::Of(0, 0s, {{10s, 100}});
  EXPECT_EQ(fromZero.TimeOfCall(0), 0.0);
  // The rate is 10t, so 5t² calls are due by t, and 125 of them at 5 s.
  EXPECT_NEAR(*fromZero.TimeOfCall(125), 5.0, 1e-9);
  // No stages: the start holds for ever, after the warm-up as during it.
  const LoadProfile steady = LoadProfile::Of(1000, 1s, {});
  // At 1000 calls a second call 1500 is due at 1.5 s, which lies past the 1 s warm-up: the count
  // runs on across its end and does not start again.
  EXPECT_NEAR(*steady.TimeOfCall(1500), 1.5, 1e-12);
  EXPECT_DOUBLE_EQ(steady.DueBy(3), 3000);
}

// FirstAtLeast(level, from) finds the earliest time, not before from, at which the ramp is at or
// above the level. It gives no value when that does not happen again.
TEST(LoadProfileTest, UsersJoinAndLeaveWithTheRamp) {
  const LoadProfile up = LoadProfile::Of(1, 0s, {{10s, 11}});  // one more user a second
  EXPECT_EQ(up.FirstAtLeast(0.5, 0), 0.0);
  // The level is 1 + t, so 5.5 is reached at 4.5 s. Asked from 7 s on, the level is already 8 and
  // the answer is 7 s itself.
  EXPECT_NEAR(*up.FirstAtLeast(5.5, 0), 4.5, 1e-12);
  EXPECT_NEAR(*up.FirstAtLeast(5.5, 7), 7.0, 1e-12);
  // The ramp ends at 11 and holds there, so 11.5 is never reached.
  EXPECT_FALSE(up.FirstAtLeast(11.5, 0));
  // The level is 5 - t/2, which falls to 4.5 at 1 s. At the start it is high enough, and from 2 s
  // on it is 4 or less.
  const LoadProfile down = LoadProfile::Of(5, 0s, {{10s, 0}});
  EXPECT_EQ(down.FirstAtLeast(4.5, 0), 0.0);
  EXPECT_FALSE(down.FirstAtLeast(4.5, 2));  // left at 1 s, never back
  // Down from 2 to 0 and up again. At 1 s the level is 1 and falling, so 1.5 is met only on the
  // way up, 1.5 s into the second stage.
  const LoadProfile again = LoadProfile::Of(2, 0s, {{2s, 0}, {2s, 2}});
  EXPECT_NEAR(*again.FirstAtLeast(1.5, 1), 3.5, 1e-12);
}

// Latency limits are stored in seconds whatever unit was written, so 250ms becomes 0.25. A percent
// sign sets Share and leaves the number as a percentage: errors<1% holds 1, not 0.01.
TEST(LoadThresholds, ParsesEveryMetricAndRefusesTheRest) {
  using Metric = LoadThreshold::Metric;
  using Compare = LoadThreshold::Compare;
  // The percent field matters only to percentiles and is expected to be 0 for the other metrics.
  struct Case {
    const char* text;
    Metric kind;
    double percent;
    Compare op;
    double value;
    bool share;
  } cases[] = {
      {"p99<250ms", Metric::Percentile, 99, Compare::Less, 0.25, false},
      {"p99.9<=1.5s", Metric::Percentile, 99.9, Compare::LessEqual, 1.5, false},
      {"p100<1m", Metric::Percentile, 100, Compare::Less, 60, false},
      {"avg<100ms", Metric::Mean, 0, Compare::Less, 0.1, false},
      {"mean<100ms", Metric::Mean, 0, Compare::Less, 0.1, false},
      {"min>1ms", Metric::Min, 0, Compare::Greater, 0.001, false},
      {"max<2s", Metric::Max, 0, Compare::Less, 2, false},
      {"errors<1%", Metric::Errors, 0, Compare::Less, 1, true},
      {"errors<=5", Metric::Errors, 0, Compare::LessEqual, 5, false},
      {"rate>900", Metric::Rate, 0, Compare::Greater, 900, false},
      {"rate>=99.5", Metric::Rate, 0, Compare::GreaterEqual, 99.5, false},
      {"dropped<1", Metric::Dropped, 0, Compare::Less, 1, false},
      {"dropped<0.5%", Metric::Dropped, 0, Compare::Less, 0.5, true},
  };
  for (const Case& c : cases) {
    std::optional<LoadThreshold> t = ParseLoadThreshold(c.text);
    ASSERT_TRUE(t) << c.text;
    // The text is kept as written because the reports name each threshold by it.
    EXPECT_EQ(t->Text, c.text);
    EXPECT_EQ(t->Kind, c.kind) << c.text;
    EXPECT_EQ(t->Percent, c.percent) << c.text;
    EXPECT_EQ(t->Op, c.op) << c.text;
    EXPECT_DOUBLE_EQ(t->Value, c.value) << c.text;
    EXPECT_EQ(t->Share, c.share) << c.text;
  }
  // Latencies need a unit, and counts and rates must not have one. Percentiles lie above 0 and up
  // to 100, shares do not exceed 100%, and metric names are in lower case.
  for (const char* bad :
       {"p99<250", "p99<", "p0<1s", "p101<1s", "px<1s", "<1s", "p99", "p99=1s", "latency<1s",
        "errors<150%", "errors<-1", "rate>x", "rate>1e3", "dropped<1ms", "p99<1d", "P99<1s"}) {
    EXPECT_FALSE(ParseLoadThreshold(bad)) << bad;
  }
  LoadCommand command = ParseLoadCommand(Args({"--threshold", "p99<250"}));
  ASSERT_TRUE(std::holds_alternative<LoadUsageError>(command));
  EXPECT_EQ(std::get<LoadUsageError>(command).Message,
            "option --threshold needs METRIC<VALUE such as p99<250ms, errors<1%, rate>900 or "
            "dropped<1, not 'p99<250'");
}

// 100 calls of 1..100 ms in 2 s, 2 of them errors, and 4 scheduled calls dropped.
LoadResults ThresholdRun() {
  LoadResults r;
  // The rate is taken over this time: 100 calls in 2 s make 50 a second.
  r.TotalSeconds = 2;
  // The two failures are the slowest calls, at 99 and 100 ms, and have latencies like the rest.
  // They count in the percentiles, which is why p99 lies at 99 ms and not lower.
  for (int64_t ms = 1; ms <= 100; ++ms)
    r.Record(ms * 1'000'000, ms <= 98 ? std::string(kLoadResultOk) : LoadFailureResult("x"));
  r.Dropped = 4;
  return r;
}

TEST(LoadThresholds, VerdictsAndTheExitStatus) {
  const LoadResults run = ThresholdRun();
  // The verdicts in passed stand in the order of the thresholds. A count and a share of the same
  // number can differ: dropped<4 fails with 4 drops, while dropped<4% passes because 4 of 104 is
  // about 3.85%. Latency limits such as 51 ms for a median of 50 ms leave room for the histogram's
  // rounding of up to one percent.
  struct Case {
    std::vector<const char*> thresholds;
    std::vector<bool> passed;
    int exit;
  } cases[] = {
      // Without thresholds any failed or dropped call fails the run.
      {{}, {}, 1},
      {{"p50<=51ms", "p50<49ms", "p99<100ms", "max<=101ms", "avg<51ms", "min>=1ms"},
       {true, false, true, true, true, true},
       1},
      // 2 errors of 100 calls; 4 dropped of 104 scheduled; 50 calls a second.
      {{"errors<3", "errors<=2%", "errors<2%", "dropped<4", "dropped<4%", "rate>49.9", "rate>50"},
       {true, true, false, false, true, true, false},
       1},
      // With thresholds they alone decide: failed calls do not fail a run that meets them.
      {{"errors<5%", "dropped<=4"}, {true, true}, 0},
  };
  for (const Case& c : cases) {
    std::vector<LoadThreshold> thresholds;
    // The result is used without a check, so each text in the table has to be a valid threshold.
    for (const char* text : c.thresholds) thresholds.push_back(*ParseLoadThreshold(text));
    const std::vector<LoadThresholdResult> verdicts = EvaluateLoadThresholds(run, thresholds);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(verdicts.size(), c.passed.size());
    for (size_t i = 0; i < verdicts.size(); ++i)
      EXPECT_EQ(verdicts[i].Passed, c.passed[i]) << c.thresholds[i] << " " << *verdicts[i].Value;
    EXPECT_EQ(LoadExitStatus(run, verdicts), c.exit) << ::testing::PrintToString(c.thresholds);
  }
  // Latency thresholds of a run without calls cannot be met.
  LoadResults none;
  // With no calls there is no p99 to compare. The verdict then has no value and counts as failed,
  // so an empty run cannot pass a latency limit by accident.
  const std::vector<LoadThreshold> latency{*ParseLoadThreshold("p99<1s")};
  const std::vector<LoadThresholdResult> verdicts = EvaluateLoadThresholds(none, latency);
  EXPECT_FALSE(verdicts[0].Passed);
  EXPECT_FALSE(verdicts[0].Value);
  EXPECT_EQ(LoadExitStatus(none, verdicts), 1);
  // Called without verdicts, the exit status falls back to the plain rule, and a dropped call
  // fails the run even though no call was made.
  LoadResults onlyDropped;
  onlyDropped.Dropped = 1;
  EXPECT_EQ(LoadExitStatus(onlyDropped), 1);

  // Both reports list each threshold with its verdict.
  std::vector<LoadThreshold> two{*ParseLoadThreshold("p99<100ms"), *ParseLoadThreshold("rate>50")};
  const std::vector<LoadThresholdResult> listed = EvaluateLoadThresholds(run, two);
  const std::string text = LoadTextReport(run, listed);
  // Only the leading digits of the value are matched, since p99 comes from a histogram bucket and
  // may lie up to one percent above 99 ms.
  EXPECT_NE(text.find("Thresholds:\n  p99<100ms        passed  (99."), std::string::npos) << text;
  EXPECT_NE(text.find("  rate>50          FAILED  (50.00 calls/s)\n"), std::string::npos) << text;
  const nlohmann::json j = nlohmann::json::parse(LoadJsonReport(run, listed));
  EXPECT_EQ(j["thresholds"][0]["threshold"], "p99<100ms");
  EXPECT_EQ(j["thresholds"][0]["passed"], true);
  EXPECT_EQ(j["thresholds"][1]["passed"], false);
  // The rate is exactly 50, and rate>50 is strict, so the threshold listed with this value has
  // failed.
  EXPECT_DOUBLE_EQ(j["thresholds"][1]["value"].get<double>(), 50);
  EXPECT_EQ(j["dropped"], 4);
}

// Gives each test its own temporary module file. SetUp creates it, Write replaces its text and
// mode as often as a test likes, and TearDown removes it.
class LoadModuleFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/ovnetload-module-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  // Runs even if SetUp failed; the path is then empty and unlink merely returns an error.
  void TearDown() override { ::unlink(path_.c_str()); }
  // The default mode lets only the owner in, which ReadLoadModule accepts. A test that wants a
  // refusal passes a wider one.
  void Write(const std::string& text, mode_t mode = 0600) {
    // The stream is a temporary and closes at the end of this statement, so the text is on file
    // before the mode changes and before a test reads it. Opening it again drops the earlier text.
    std::ofstream(path_, std::ios::binary) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::string path_;
};

TEST_F(LoadModuleFile, LoginPasswordFromTheModuleUnlessTheEnvironmentHasOne) {
  Write("[uc]\nPassword=from file\n");
  // The module goes straight to LoadConnectionString, so the command below needs no --config or
  // --module.
  const LoadModule module = ReadLoadModule(path_, "uc");
  const LoadOptions o = std::get<LoadOptions>(
      ParseLoadCommand(Args({"--use-case", "3", "--service", "1", "--user", "ana", "-t", "1s"})));
  ::unsetenv("OVNET_PASSWORD");
  // The module's entries come first, followed by what the options add. The timeout is written in
  // milliseconds, so 1s becomes 1000.
  EXPECT_EQ(LoadConnectionString(o, module),
            "Password=from file;Provider=tcp/ip;ServerName=127.0.0.1;PortNumber=5345;"
            "SystemCode=48;TimeOut=1000;UserName=ana");
  ::setenv("OVNET_PASSWORD", "env", 1);
  // The password from the environment takes the place of the module's entry where it stands. It is
  // not added as a second Password.
  EXPECT_EQ(LoadConnectionString(o, module),
            "Password=env;Provider=tcp/ip;ServerName=127.0.0.1;PortNumber=5345;"
            "SystemCode=48;TimeOut=1000;UserName=ana");
  ::unsetenv("OVNET_PASSWORD");
}

TEST_F(LoadModuleFile, OptionsOverrideTheModuleAndPasswordsComeFromTheEnvironment) {
  // The second section checks that reading stops at the module asked for: its SystemCode=1 must
  // not appear, and the default 48 does.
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
  // Three rules meet here. Entries the options also set are replaced in place, even by a default:
  // the file's TimeOut=99 gives way to the 10 s default. A tunnel URL makes the provider http
  // instead of tcp/ip. A password holding a semicolon is quoted, because a semicolon separates the
  // entries.
  EXPECT_EQ(LoadConnectionString(o, module),
            "HTTPTunnelURL=http://gw/tunnel;HTTPTunnelUserName=opt;TimeOut=10000;"
            "Provider=http;ServerName=127.0.0.1;PortNumber=5345;SystemCode=48;"
            "HTTPTunnelPassword=\"a;b\";UserName=ana;Password=env");
  ::unsetenv("OVNET_PASSWORD");
  ::unsetenv("OVNET_TUNNEL_PASSWORD");
  // With an empty module and no use case there is no tunnel, user name or password in the string.
  EXPECT_EQ(LoadConnectionString(std::get<LoadOptions>(ParseLoadCommand(Args({"-t", "2s"}))), {}),
            "Provider=tcp/ip;ServerName=127.0.0.1;PortNumber=5345;SystemCode=48;TimeOut=2000");
}

TEST_F(LoadModuleFile, RefusesFilesOthersReadAndValuesWithSemicolons) {
  // Mode 0604 adds read access for other users to the owner's own, which is enough for the file to
  // be refused before its entries are used.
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

// Checks the histogram's promise on many values: a bucket's upper bound lies above each value in
// it by one percent of the value at most.
TEST(LoadHistogramTest, BucketsHoldEveryValueWithinOnePercent) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 random(7);
  // The exponent is drawn evenly, not the value, so short latencies are tested as often as long
  // ones. The range runs from 10^3 ns, one microsecond, to 3.6e12 ns, one hour.
  std::uniform_real_distribution<double> exponent(3.0, std::log10(3.6e12));
  for (int i = 0; i < 100000; ++i) {
    const int64_t ns = static_cast<int64_t>(std::pow(10.0, exponent(random)));
    const size_t index = LoadHistogram::IndexOf(ns);
    const int64_t upper = LoadHistogram::UpperBound(index);
    // The upper bound is exclusive. Together with the check on the bucket below, this shows that
    // the value belongs to this bucket and no other.
    ASSERT_GT(upper, ns);
    ASSERT_LE(static_cast<double>(upper - ns), 0.01 * static_cast<double>(ns)) << ns;
    // The first bucket has none below it, and index - 1 would wrap around.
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
  // An empty histogram has no percentile, which is not the same as one of 0.
  EXPECT_FALSE(h.Percentile(50));
  // One value for each microsecond from 1 to 1000, so percentile p is p * 10 µs: p50 is 500 µs and
  // p99.9 is 999 µs.
  for (int64_t us = 1; us <= 1000; ++us) h.Add(us * 1000);
  for (double p : {10.0, 50.0, 99.0, 99.9, 100.0}) {
    const double exact = p * 10 * 1000;  // ns
    const double got = static_cast<double>(*h.Percentile(p));
    // A percentile may be too high by up to one percent but not too low, since a bucket reports
    // its upper end.
    EXPECT_GE(got, exact) << p;
    EXPECT_LE(got, exact * 1.01) << p;
  }
  // Rebuilds the histogram from bounds and counts alone, without the single latencies. Count and
  // percentiles must come out the same.
  LoadHistogram copy;
  for (size_t i = 0; i < h.BucketCount(); ++i)
    if (h.BucketCountAt(i) > 0) {
      // The bucket is named by its upper bound, and the call returns false for a number that is
      // not one.
      ASSERT_TRUE(copy.AddToBucket(LoadHistogram::UpperBound(i), h.BucketCountAt(i)));
    }
  EXPECT_EQ(copy.Count(), h.Count());
  EXPECT_EQ(copy.Percentile(90), h.Percentile(90));
  EXPECT_FALSE(copy.AddToBucket(1'000'001, 1));  // not a bucket's bound
}

// Makes a two-second run of calls that succeed, 1 µs apart from baseNs up, and adds three that
// fail: a server error, a failed open and a lost connection. The totals expected below are
// therefore three above the number asked for.
LoadResults SampleRun(std::chrono::seconds startOffset, int calls, int64_t baseNs) {
  LoadResults r;
  // This Unix time is 2027-01-15 08:00:00 UTC, the start that the reports below are checked for.
  r.Started = LoadResults::WallClock::time_point(std::chrono::seconds(1'800'000'000) + startOffset);
  r.Ended = r.Started + 2s;
  r.TotalSeconds = 2;
  for (int i = 0; i < calls; ++i) r.Record(baseNs + i * 1000, kLoadResultOk);
  // The carriage return and the line feed in the message each turn into a space, so that a result
  // stays on one line. That is why two spaces are expected in its key below.
  r.Record(baseNs, LoadServerErrorResult(1001, "Cliente inexistente\r\nlinha 2"));
  // A failed open has no latency. It counts as a call and an error but not in the histogram.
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
  // Failed calls count too: 103 in 2 s.
  EXPECT_DOUBLE_EQ(j["calls_per_second"].get<double>(), 51.5);
  EXPECT_EQ(j["options"]["duration"], "2s");
  EXPECT_EQ(j["results"]["error 1001: Cliente inexistente  linha 2"], 1);
  EXPECT_EQ(j["results"]["open"], 1);
  for (const char* key :
       {"min", "mean", "max", "p10", "p25", "p50", "p75", "p90", "p95", "p99", "p999"}) {
    EXPECT_TRUE(j["latency_seconds"][key].is_number()) << key;
  }
  // The fastest and slowest calls are exact and not bucket bounds: the last of the 100 calls took
  // 2,000,000 + 99 * 1000 ns, or 2.099 ms.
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
  // Writing the report again from what was read must give the same text, which also covers fields
  // not compared one by one above, such as the options.
  EXPECT_EQ(LoadJsonReport(back), LoadJsonReport(r));

  std::string other = LoadJsonReport(r);
  // 15 is the length of the scheme name being replaced. The name is checked on reading because
  // bucket bounds only fit a histogram divided in the same way.
  other.replace(other.find("log-linear-1pct"), 15, "hdr-3-digits");
  std::ofstream(name) << other;
  EXPECT_THROW_MSG(ReadLoadJsonReport(name), std::runtime_error,
                   std::string(name) + ": histogram scheme 'hdr-3-digits', not 'log-linear-1pct'");
  // Valid JSON that lacks the histogram gets its own message, so a foreign file is told apart from
  // a report with another scheme.
  std::ofstream(name) << "{\"count\": 3}";
  EXPECT_THROW_MSG(ReadLoadJsonReport(name), std::runtime_error,
                   std::string(name) + ": not an ovnetload JSON report (no \"histogram\")");
  ::unlink(name);
}

// Merging starts from an empty result, which must take over the first run's times and extremes and
// not mix in its own blank ones.
TEST(LoadReportTest, MergeSumsCountsAndSpansBothRuns) {
  LoadResults a = SampleRun(0s, 100, 1'000'000);
  const LoadResults b = SampleRun(1s, 50, 5'000'000);
  LoadResults merged;
  merged.Merge(a);
  merged.Merge(b);
  // 103 calls of the first run and 53 of the second.
  EXPECT_EQ(merged.Count, 156u);
  EXPECT_EQ(merged.Ok, 150u);
  EXPECT_EQ(merged.Results.at("open"), 2u);
  // Two fewer than the calls, because each run has one failed open without a latency.
  EXPECT_EQ(merged.Histogram.Count(), 154u);
  EXPECT_EQ(merged.MinNs, 1'000'000);
  // The slowest call is in the second run: 5,000,000 + 49 * 1000 ns.
  EXPECT_EQ(merged.MaxNs, 5'049'000);
  // The first run covers seconds 0 to 2 and the second 1 to 3. Together they span 3 s, not the 4 s
  // their lengths add up to.
  EXPECT_DOUBLE_EQ(merged.TotalSeconds, 3.0);
  EXPECT_EQ(LoadExitStatus(merged), 1);
  LoadResults clean;
  clean.Record(1000, kLoadResultOk);
  EXPECT_EQ(LoadExitStatus(clean), 0);
}

// Two machines' runs overlapping by one second: their series add up second by second on
// the wall clock, also through the JSON reports, and a second's percentiles come from the
// merged latencies, not from either run's.
TEST(LoadReportTest, SeriesPerSecondMergesByWallClockSecond) {
  using WallClock = LoadResults::WallClock;
  // A whole second, so the offsets below show directly which second a call falls in.
  const WallClock::time_point base{std::chrono::seconds(1'800'000'000)};
  LoadResults a, b;
  for (int i = 0; i < 10; ++i) a.Record(base + 100ms * i, 1'000'000, kLoadResultOk);  // 1 ms
  a.Record(base + 1500ms, 2'000'000, kLoadResultOk);
  a.Record(base + 1600ms, std::nullopt, kLoadResultOpen);
  a.RecordDrop(base + 1700ms);
  // The series is keyed by Unix second. The number in flight is not part of a recorded call, so
  // the test sets it by hand.
  a.Series[1'800'000'001].InFlight = 3;
  for (int i = 0; i < 10; ++i) b.Record(base + 1s + 50ms * i, 50'000'000, kLoadResultOk);
  b.Record(base + 2200ms, 3'000'000, LoadFailureResult("x"));
  b.Series[1'800'000'001].InFlight = 4;
  for (LoadResults* r : {&a, &b}) {
    r->Started = base;
    r->Ended = base + 3s;
  }

  char name[] = "/tmp/ovnetload-series-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  LoadResults merged;
  for (const LoadResults* r : {&a, &b}) {
    // Both runs share one file name: the first report is read and merged before the second
    // overwrites it.
    std::ofstream(name, std::ios::trunc) << LoadJsonReport(*r);
    merged.Merge(ReadLoadJsonReport(name));
  }
  ::unlink(name);
  const nlohmann::json j = nlohmann::json::parse(LoadJsonReport(merged));
  ASSERT_EQ(j["series"].size(), 3u) << j["series"];
  // In the middle second the calls are a's two and b's ten. The drop is counted apart from them,
  // and the calls in flight add up to 3 + 4 = 7. Eleven of the twelve have a latency, one of 2 ms
  // and ten of 50 ms, so the median is 50 ms although a's own would be 2 ms.
  struct Second {
    const char* time;
    uint64_t calls, ok, errors, dropped, inFlight;
    double p50Ms, p99Ms;
  } expected[] = {
      {"2027-01-15T08:00:00.000000Z", 10, 10, 0, 0, 0, 1, 1},
      // a's 2 ms call and failed reopen beside b's ten 50 ms calls
      {"2027-01-15T08:00:01.000000Z", 12, 11, 1, 1, 7, 50, 50},
      {"2027-01-15T08:00:02.000000Z", 1, 0, 1, 0, 0, 3, 3},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    const nlohmann::json& got = j["series"][i];
    const Second& e = expected[i];
    SCOPED_TRACE(e.time);
    EXPECT_EQ(got["time"], e.time);
    EXPECT_EQ(got["calls"], e.calls);
    EXPECT_EQ(got["ok"], e.ok);
    EXPECT_EQ(got["errors"], e.errors);
    EXPECT_EQ(got["dropped"], e.dropped);
    EXPECT_EQ(got["in_flight"], e.inFlight);
    // The report holds seconds and the table milliseconds. The tolerance is one percent of the
    // value, as much as a histogram bucket may be off.
    EXPECT_NEAR(got["p50"].get<double>() * 1000, e.p50Ms, e.p50Ms / 100);
    EXPECT_NEAR(got["p99"].get<double>() * 1000, e.p99Ms, e.p99Ms / 100);
  }
  EXPECT_EQ(j["dropped"], 1);
  // A run of a minute or less shows the seconds as a table.
  const std::string text = LoadTextReport(merged);
  EXPECT_NE(text.find("Per second (UTC):\n  time      calls     ok        errors    dropped   "
                      "p50 ms    p99 ms    in flight\n  08:00:00  10        10        0         "
                      "0         1.00      1.00      0\n"),
            std::string::npos)
      << text;
  // Above a minute, the spread of the seconds instead.
  for (int i = 0; i < 60; ++i) merged.Record(base + 3s + 1s * i, 4'000'000, kLoadResultOk);
  // Sixty more seconds with one call each make 63 in all. Their counts are 10, 12 and 1 and then
  // sixty ones, hence a minimum and median of 1 and a maximum of 12. The worst p99 is still that
  // of the second with the 50 ms calls.
  const std::string longer = LoadTextReport(merged);
  EXPECT_NE(longer.find("Per second (UTC):\n  63 seconds; calls a second: min 1, median 1, max "
                        "12\n  worst p99: 50."),
            std::string::npos)
      << longer;
  // The heading of the table must be gone, so that a long run does not print both forms.
  EXPECT_EQ(longer.find("  time      calls"), std::string::npos);
}

TEST(LoadReportTest, TextShowsSummaryHistogramDistributionAndResults) {
  // The same 103 calls as in the JSON test, now rounded for reading: the slowest, 2.099 ms, shows
  // as 2.10.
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
  // Latencies go in as nanoseconds and come out as microseconds with three decimals, so 1,234,567
  // becomes 1234.567 and loses nothing.
  EXPECT_EQ(LoadCsvLine(at, 3, 1'234'567, "OK"), "2027-01-15T08:00:00.123456Z,3,1234.567,OK\r\n");
  // A call without a latency leaves the field empty, which keeps it apart from one of 0.
  EXPECT_EQ(LoadCsvLine(at, 1, std::nullopt, "open"), "2027-01-15T08:00:00.123456Z,1,,open\r\n");
  // The comma and the quotes force the field into quotes, and each quote inside is doubled.
  EXPECT_EQ(LoadCsvLine(at, 1, 1000, "error 7: a, \"b\""),
            "2027-01-15T08:00:00.123456Z,1,1.000,\"error 7: a, \"\"b\"\"\"\r\n");
  // Reads back the time form the reports write, down to the microsecond.
  EXPECT_EQ(ParseIsoTime("2027-01-15T08:00:00.123456Z"), at);
  EXPECT_FALSE(ParseIsoTime("2027-01-15 08:00:00Z"));
}

TEST(LoadProgressTest, LineShowsShareTimesRateAndErrors) {
  // The bar is 30 characters wide. At a share of 0.5 it holds 15 equals signs and then the mark,
  // and the rate is 300 calls over 2 s.
  LoadProgressState state;
  state.ElapsedSeconds = 2;
  state.Done = 0.5;
  state.RemainingSeconds = 2;
  state.Calls = 300;
  state.Errors = 1;
  EXPECT_EQ(LoadProgressLine(state),
            "[===============>              ]  50%  2.0s elapsed  2.0s left  150.0 calls/s  "
            "1 error");
  // A fresh state stands for the very start: no time has passed, so the rate must show as 0.0 and
  // not come from a division by zero, and the time left is unknown and shows as a question mark.
  state = {};
  state.WarmingUp = true;
  EXPECT_EQ(LoadProgressLine(state),
            "[>                             ]   0%  0.0s elapsed  ?s left  0.0 calls/s  0 errors"
            "  (warming up)");
}

}  // namespace
}  // namespace ovnet
