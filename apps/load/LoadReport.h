#pragma once
// The results of a run (or of several merged) and the reports made from them: text as
// people read it, JSON as programs merge it, CSV with one line per counted call.
// Result texts are internal texts (Windows-1252) until a report converts them.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LoadHistogram.h"
#include "LoadOptions.h"

namespace ovnet {

// The result text of a call answered without error.
inline constexpr const char* kLoadResultOk = "OK";
// The result text of a failed reopen.
inline constexpr const char* kLoadResultOpen = "open";

// The calls of one wall-clock second: those that ended in it, the scheduled calls of it
// that were dropped, and the calls in flight as it ended.
struct LoadSecond {
  uint64_t Calls = 0;
  uint64_t Ok = 0;
  uint64_t Dropped = 0;
  uint64_t InFlight = 0;
  std::map<size_t, uint64_t> Buckets;  // latencies by histogram bucket index
};

struct LoadResults {
  using WallClock = std::chrono::system_clock;

  WallClock::time_point Started;
  WallClock::time_point Ended;
  double TotalSeconds = 0;
  uint64_t Count = 0;
  uint64_t Ok = 0;
  // Latency of the calls that were made (every counted call but failed reopens).
  LoadHistogram Histogram;
  int64_t MinNs = 0;
  int64_t MaxNs = 0;
  double SumNs = 0;
  std::map<std::string, uint64_t> Results;
  // Scheduled calls of the open model that never started.
  uint64_t Dropped = 0;
  // By Unix time second; every second of the run has its entry.
  std::map<int64_t, LoadSecond> Series;
  // The options object of the JSON report, as JSON text.
  std::string OptionsJson = "{}";
  // --rate of a run at a fixed rate, shown beside the achieved one.
  std::optional<double> RequestedRate;
  // Calls made during the warm-up, shown in the text report of a run.
  std::optional<uint64_t> WarmupCalls;

  uint64_t Errors() const { return Count - Ok; }
  // A counted call: its latency (none for a failed reopen) and its result text.
  void Record(std::optional<int64_t> latencyNs, const std::string& result);
  // The same, also counted in the series at the second the call ended.
  void Record(WallClock::time_point end, std::optional<int64_t> latencyNs,
              const std::string& result);
  // A scheduled call that never started, in the series at its scheduled second.
  void RecordDrop(WallClock::time_point scheduled);
  // Add other's counts, histogram and extremes; the time span becomes the union.
  void Merge(const LoadResults& other);
};

// The verdict of one threshold: the value it was held against (seconds for latencies,
// a percentage for shares; none when there were no calls to measure) and whether it held.
struct LoadThresholdResult {
  const LoadThreshold* Threshold;
  std::optional<double> Value;
  bool Passed;
};
std::vector<LoadThresholdResult> EvaluateLoadThresholds(
    const LoadResults& results, const std::vector<LoadThreshold>& thresholds);

// With thresholds, 1 when any failed, else 0; without, 1 when a counted call failed or a
// scheduled call was dropped, else 0.
int LoadExitStatus(const LoadResults& results,
                   const std::vector<LoadThresholdResult>& verdicts = {});

// The options of a run as a JSON object text (no password: options never hold one).
std::string LoadOptionsJson(const LoadOptions& options);

// The options of a merged report: {"merge": [the files]}.
std::string LoadMergeOptionsJson(const std::vector<std::string>& files);

// The second of the series a time falls in: whole seconds since 1970 (UTC).
int64_t LoadUnixSecond(LoadResults::WallClock::time_point time);

// "2026-12-16T19:53:24.123456Z".
std::string FormatIsoTime(LoadResults::WallClock::time_point time);
// Reads what FormatIsoTime writes (fraction optional); nullopt otherwise.
std::optional<LoadResults::WallClock::time_point> ParseIsoTime(std::string_view text);

// The reports, as bytes to write. The text report is in the console's encoding; JSON is
// UTF-8.
std::string LoadTextReport(const LoadResults& results,
                           const std::vector<LoadThresholdResult>& verdicts = {});
std::string LoadJsonReport(const LoadResults& results,
                           const std::vector<LoadThresholdResult>& verdicts = {});

// Read a JSON report made by LoadJsonReport. Raises std::runtime_error naming the file for
// a file that is not such a report or holds another histogram scheme.
LoadResults ReadLoadJsonReport(const std::string& path);

// CSV: the header line, then one line per counted call, fields quoted as RFC 4180 asks.
std::string LoadCsvHeader();
std::string LoadCsvLine(LoadResults::WallClock::time_point time, int64_t user,
                        std::optional<int64_t> latencyNs, const std::string& result);

// A message as a result text: a server error "error CODE: MESSAGE", any other failure its
// text; line breaks become blanks.
std::string LoadServerErrorResult(int32_t code, const std::string& message);
std::string LoadFailureResult(const std::string& message);

}  // namespace ovnet
