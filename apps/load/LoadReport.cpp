/*
 * Collects the outcome of calls into LoadResults and turns it into a text report, a JSON report,
 * CSV lines, threshold verdicts and an exit status. Record and RecordDrop feed the totals, the
 * histogram and the per-second series; EvaluateLoadThresholds then judges the totals, and its
 * verdicts go to both reports and to LoadExitStatus. ReadLoadJsonReport rebuilds a LoadResults
 * from what LoadJsonReport wrote, and Merge adds such results together, which works because
 * buckets rather than finished percentiles are stored. Latencies are kept in nanoseconds and
 * written to JSON in seconds.
 */
#include "LoadReport.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "ProbeText.h"
#include "acuText.h"

namespace ovnet {

namespace {

using Json = nlohmann::ordered_json;
using WallClock = LoadResults::WallClock;

// LoadJsonReport pairs these with kPercentileKeys by index, so both arrays must keep the same
// length and order.
constexpr double kPercentiles[] = {10, 25, 50, 75, 90, 95, 99, 99.9};
constexpr const char* kPercentileKeys[] = {"p10", "p25", "p50", "p75", "p90", "p95", "p99", "p999"};

double Seconds(int64_t ns) {
  return static_cast<double>(ns) / 1e9;
}

std::string Milliseconds(double ns) {
  return FormatFixed(ns / 1e6, 2) + " ms";
}

// Text longer than width is kept whole, so a large number pushes its row to the right rather than
// losing digits.
std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// A percentile of the recorded calls, kept within the extremes seen (a bucket's upper
// bound may lie above the slowest call).
std::optional<int64_t> PercentileNs(const LoadResults& r, double percent) {
  std::optional<int64_t> value = r.Histogram.Percentile(percent);
  if (value) value = std::clamp(*value, r.MinNs, r.MaxNs);
  return value;
}

// Results in report order: OK first, then by count, most first, then by text.
std::vector<std::pair<std::string, uint64_t>> OrderedResults(const LoadResults& r) {
  std::vector<std::pair<std::string, uint64_t>> ordered(r.Results.begin(), r.Results.end());
  // The comparison never looks at the text: entries with equal counts keep the order in which
  // Results is iterated, which a plain sort would not promise.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    const bool aOk = a.first == kLoadResultOk;
    const bool bOk = b.first == kLoadResultOk;
    if (aOk != bOk) return aOk;
    return a.second > b.second;
  });
  return ordered;
}

// Calls without a latency count here too, dropped ones don't. A run of no length gives 0 instead
// of a division by zero.
double CallsPerSecond(const LoadResults& r) {
  return r.TotalSeconds > 0 ? static_cast<double>(r.Count) / r.TotalSeconds : 0.0;
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// The contains test must come first: operator[] on a const Json requires the key to exist. It also
// gives false for a value that isn't an object, which then ends in the same error.
std::string Text(const Json& value, const char* key, const std::string& path) {
  if (!value.contains(key) || !value[key].is_string())
    throw std::runtime_error(path + ": not an ovnetload JSON report (no \"" + key + "\")");
  return value[key].get<std::string>();
}

// The parser marks whole numbers without a sign as unsigned, so -1 and 3.0 are both refused.
uint64_t Unsigned(const Json& value, const char* key, const std::string& path) {
  if (!value.contains(key) || !value[key].is_number_unsigned())
    throw std::runtime_error(path + ": not an ovnetload JSON report (no \"" + key + "\")");
  return value[key].get<uint64_t>();
}

// In the form FormatIsoTime writes, with a four-digit year, the 8 characters from index 11 are the
// hours, minutes and seconds.
std::string ClockTime(int64_t unixSecond) {
  return FormatIsoTime(WallClock::time_point(std::chrono::seconds(unixSecond))).substr(11, 8);
}

// Shows a dash for a second whose calls left no latency. The value is a bare bucket bound, without
// the clamping that PercentileNs does.
std::string SecondMs(const LoadSecond& second, double percent) {
  std::optional<int64_t> ns = LoadHistogram::Percentile(second.Buckets, percent);
  return ns ? FormatFixed(static_cast<double>(*ns) / 1e6, 2) : "-";
}

// One line a second for a run of a minute or less; above, the spread of the seconds.
std::string SeriesText(const LoadResults& r) {
  if (r.Series.empty()) return {};
  constexpr size_t kTableSeconds = 60;
  std::string out = "\nPer second (UTC):\n";
  // The limit applies to the entries in Series, not to the time between Started and Ended.
  if (r.Series.size() <= kTableSeconds) {
    out += "  time      calls     ok        errors    dropped   p50 ms    p99 ms    in flight\n";
    for (const auto& [at, s] : r.Series)
      out += "  " + Pad(ClockTime(at), 10) + Pad(std::to_string(s.Calls), 10) +
             Pad(std::to_string(s.Ok), 10) + Pad(std::to_string(s.Calls - s.Ok), 10) +
             Pad(std::to_string(s.Dropped), 10) + Pad(SecondMs(s, 50), 10) +
             Pad(SecondMs(s, 99), 10) + std::to_string(s.InFlight) + "\n";
    return out;
  }
  std::vector<uint64_t> calls;
  uint64_t inFlight = 0;
  std::optional<int64_t> worstP99;
  int64_t worstAt = 0;
  for (const auto& [at, s] : r.Series) {
    calls.push_back(s.Calls);
    inFlight = std::max(inFlight, s.InFlight);
    std::optional<int64_t> p99 = LoadHistogram::Percentile(s.Buckets, 99);
    // Seconds without a latency have no p99 and are passed over. The strict comparison keeps the
    // first second met when several share the worst value.
    if (p99 && (!worstP99 || *p99 > *worstP99)) {
      worstP99 = p99;
      worstAt = at;
    }
  }
  // Sorting gives min, median and max by position. With an even number of seconds the median is
  // the upper of the middle two: of 100 values, the one at index 50.
  std::sort(calls.begin(), calls.end());
  out += "  " + std::to_string(r.Series.size()) + " seconds; calls a second: min " +
         std::to_string(calls.front()) + ", median " + std::to_string(calls[calls.size() / 2]) +
         ", max " + std::to_string(calls.back()) + "\n";
  if (worstP99)
    out += "  worst p99: " + Milliseconds(static_cast<double>(*worstP99)) + " at " +
           ClockTime(worstAt) + "\n";
  out += "  most in flight at a second's end: " + std::to_string(inFlight) + "\n";
  return out;
}

std::string ThresholdValueText(const LoadThresholdResult& v) {
  if (!v.Value) return "no calls";
  using Metric = LoadThreshold::Metric;
  const LoadThreshold& t = *v.Threshold;
  switch (t.Kind) {
    case Metric::Errors:
    case Metric::Dropped:
      return (t.Kind == Metric::Errors ? "errors " : "dropped ") +
             (t.Share ? FormatFixed(*v.Value, 2) + " %" : FormatFixed(*v.Value, 0));
    case Metric::Rate:
      return FormatFixed(*v.Value, 2) + " calls/s";
    default:
      // The remaining kinds are latencies, which EvaluateLoadThresholds gives in seconds;
      // Milliseconds expects nanoseconds, so 0.25 becomes 250000000 and prints as 250.00 ms.
      return Milliseconds(*v.Value * 1e9);
  }
}

}  // namespace

// A call without a latency still counts in Count and Results but stays out of the histogram, the
// sum and the extremes. Averages must therefore divide by Histogram.Count(), not by Count.
void LoadResults::Record(std::optional<int64_t> latencyNs, const std::string& result) {
  ++Count;
  if (result == kLoadResultOk) ++Ok;
  ++Results[result];
  if (!latencyNs) return;
  // An empty histogram means that MinNs and MaxNs hold nothing measured yet, so the first latency
  // replaces both. Histogram.Add must stay last, or that first case would never be seen.
  if (Histogram.Count() == 0 || *latencyNs < MinNs) MinNs = *latencyNs;
  if (Histogram.Count() == 0 || *latencyNs > MaxNs) MaxNs = *latencyNs;
  SumNs += static_cast<double>(*latencyNs);
  Histogram.Add(*latencyNs);
}

// Adds to the totals and also to the second in which the call ended, so a call that runs from one
// second into the next appears in the later one.
void LoadResults::Record(WallClock::time_point end, std::optional<int64_t> latencyNs,
                         const std::string& result) {
  Record(latencyNs, result);
  LoadSecond& second = Series[LoadUnixSecond(end)];
  ++second.Calls;
  if (result == kLoadResultOk) ++second.Ok;
  if (latencyNs) ++second.Buckets[LoadHistogram::IndexOf(*latencyNs)];
}

// A dropped call is not part of Count; it is filed under the second in which it was due.
void LoadResults::RecordDrop(WallClock::time_point scheduled) {
  ++Dropped;
  ++Series[LoadUnixSecond(scheduled)].Dropped;
}

// Adds the other run's numbers to this one. OptionsJson, RequestedRate and WarmupCalls are left as
// they are.
void LoadResults::Merge(const LoadResults& other) {
  // Must run before Histogram.Merge below: an empty histogram on either side tells that its
  // extremes are not measured values and must not take part in min or max.
  if (other.Histogram.Count() > 0) {
    MinNs = Histogram.Count() == 0 ? other.MinNs : std::min(MinNs, other.MinNs);
    MaxNs = Histogram.Count() == 0 ? other.MaxNs : std::max(MaxNs, other.MaxNs);
  }
  // Recognises a target that is still empty. Without this its default start time, the clock's
  // epoch, would win the min and stretch the run over decades. It has to be worked out before
  // Count changes.
  const bool first = Count == 0 && Started == WallClock::time_point();
  Started = first ? other.Started : std::min(Started, other.Started);
  Ended = first ? other.Ended : std::max(Ended, other.Ended);
  // The span runs from the earliest start to the latest end. Two runs of 10 s, the second starting
  // 5 s after the first, give 15 s, so the merged rate is that of both together.
  TotalSeconds = std::chrono::duration<double>(Ended - Started).count();
  Count += other.Count;
  Ok += other.Ok;
  SumNs += other.SumNs;
  Histogram.Merge(other.Histogram);
  for (const auto& [text, count] : other.Results) Results[text] += count;
  Dropped += other.Dropped;
  for (const auto& [at, theirs] : other.Series) {
    LoadSecond& mine = Series[at];
    mine.Calls += theirs.Calls;
    mine.Ok += theirs.Ok;
    mine.Dropped += theirs.Dropped;
    // Added rather than maximised: runs with 5 and 7 calls in flight in the same second give 12.
    mine.InFlight += theirs.InFlight;
    for (const auto& [index, count] : theirs.Buckets) mine.Buckets[index] += count;
  }
}

// Gives one verdict for each threshold, in the same order. Values are in seconds for latencies,
// calls per second for the rate, and either a count or a percentage for errors and dropped calls.
std::vector<LoadThresholdResult> EvaluateLoadThresholds(
    const LoadResults& r, const std::vector<LoadThreshold>& thresholds) {
  using Metric = LoadThreshold::Metric;
  std::vector<LoadThresholdResult> verdicts;
  const bool calls = r.Histogram.Count() > 0;
  for (const LoadThreshold& t : thresholds) {
    std::optional<double> value;
    switch (t.Kind) {
      case Metric::Percentile:
        // The dereference relies on calls: a percentile is read only when the histogram holds at
        // least one latency.
        if (calls) value = Seconds(*PercentileNs(r, t.Percent));
        break;
      case Metric::Mean:
        if (calls) value = r.SumNs / static_cast<double>(r.Histogram.Count()) / 1e9;
        break;
      case Metric::Min:
        if (calls) value = Seconds(r.MinNs);
        break;
      case Metric::Max:
        if (calls) value = Seconds(r.MaxNs);
        break;
      case Metric::Errors:
        value = static_cast<double>(r.Errors());
        // 3 errors in 200 calls give 1.5. With no calls the share is 0 rather than NaN, which
        // would fail all four comparisons.
        if (t.Share) value = r.Count > 0 ? *value * 100 / static_cast<double>(r.Count) : 0;
        break;
      case Metric::Dropped: {
        value = static_cast<double>(r.Dropped);
        // The share is taken of the calls that were due, made or not: 90 made and 10 dropped give
        // 10 %.
        const uint64_t scheduled = r.Count + r.Dropped;
        if (t.Share) value = scheduled > 0 ? *value * 100 / static_cast<double>(scheduled) : 0;
        break;
      }
      case Metric::Rate:
        value = CallsPerSecond(r);
        break;
    }
    // A latency threshold without any measured call has no value and so counts as failed,
    // whichever way it compares.
    bool passed = false;
    if (value) {
      switch (t.Op) {
        case LoadThreshold::Compare::Less:
          passed = *value < t.Value;
          break;
        case LoadThreshold::Compare::LessEqual:
          passed = *value <= t.Value;
          break;
        case LoadThreshold::Compare::Greater:
          passed = *value > t.Value;
          break;
        case LoadThreshold::Compare::GreaterEqual:
          passed = *value >= t.Value;
          break;
      }
    }
    // The verdict points into the caller's vector, so thresholds must outlive the verdicts and
    // must not be resized while they are used.
    verdicts.push_back({&t, value, passed});
  }
  return verdicts;
}

// Given thresholds replace the default rule: a run with errors still returns 0 if they all pass.
// Without thresholds, a single error or dropped call gives 1.
int LoadExitStatus(const LoadResults& results, const std::vector<LoadThresholdResult>& verdicts) {
  if (!verdicts.empty())
    return std::all_of(verdicts.begin(), verdicts.end(),
                       [](const LoadThresholdResult& v) { return v.Passed; })
               ? 0
               : 1;
  return results.Errors() == 0 && results.Dropped == 0 ? 0 : 1;
}

// Text passes through Cp1252ToUtf8 because dump throws on bytes that are not valid UTF-8.
std::string LoadOptionsJson(const LoadOptions& o) {
  Json j;
  j["host"] = Cp1252ToUtf8(o.Host);
  // Written as a number; stoi throws if Port doesn't start with one, so it has to be checked
  // before this call.
  j["port"] = std::stoi(o.Port);
  j["system_code"] = Cp1252ToUtf8(o.SystemCode);
  // Leaves out options that are empty, so that the report lists just those that were set.
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = Cp1252ToUtf8(value);
  };
  text("tunnel_url", o.TunnelUrl);
  text("tunnel_user", o.TunnelUser);
  text("proxy", o.Proxy);
  text("proxy_user", o.ProxyUser);
  text("http_version", o.HttpVersion);
  text("config", o.ConfigFile);
  text("module", o.Module);
  // Service, request and user are reported only together with a use case; without one they are
  // left out even if set.
  if (o.UseCase) {
    j["use_case"] = *o.UseCase;
    text("service", o.Service);
    text("request", o.RequestFile);
    text("user", o.User);
  }
  j["users"] = o.Users;
  if (o.Calls) j["calls"] = *o.Calls;
  if (o.Duration) j["duration"] = FormatLoadDuration(*o.Duration);
  if (o.Rate) j["rate"] = *o.Rate;
  if (!o.Stages.empty()) j["stages"] = FormatLoadStages(o.Stages);
  if (!o.Thresholds.empty()) {
    Json list = Json::array();
    for (const LoadThreshold& t : o.Thresholds) list.push_back(Cp1252ToUtf8(t.Text));
    j["thresholds"] = list;
  }
  if (o.Warmup.count() > 0) j["warmup"] = FormatLoadDuration(o.Warmup);
  j["timeout"] = FormatLoadDuration(o.Timeout);
  return j.dump();
}

std::string LoadMergeOptionsJson(const std::vector<std::string>& files) {
  Json list = Json::array();
  // A file name may already be UTF-8. Converting it again would garble its non-ASCII letters, so
  // only names that are not valid UTF-8 are taken as Cp1252.
  for (const std::string& file : files)
    list.push_back(IsValidUtf8(file) ? file : Cp1252ToUtf8(file));
  // The library reads a braced list of pairs that start with a string as an object, so this gives
  // {"merge": [...]}.
  return Json{{"merge", list}}.dump();
}

// Floor keeps each second the same length around the epoch: half a second before it belongs to
// second -1, while a plain duration_cast would round it to 0.
int64_t LoadUnixSecond(WallClock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::string FormatIsoTime(WallClock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  // Division rounds toward zero, so times before the epoch with a fraction need one second less.
  // For -500000 microseconds this gives second -1 and a fraction of 500000, never a negative
  // fraction.
  const time_t seconds = static_cast<time_t>(micros / 1'000'000 - (micros % 1'000'000 < 0));
  const int64_t fraction = micros - static_cast<int64_t>(seconds) * 1'000'000;
  struct tm parts {};
  // Breaks the time down as UTC, which the closing Z in the format promises; the _r form writes to
  // parts and not to a shared buffer.
  gmtime_r(&seconds, &parts);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec, static_cast<long long>(fraction));
  return buffer;
}

// Accepts the form FormatIsoTime writes, with the fraction optional and one to nine digits long.
// Other layouts give nullopt, including a zone offset in place of Z.
std::optional<WallClock::time_point> ParseIsoTime(std::string_view text) {
  auto number = [&text](size_t at, size_t width) -> std::optional<int> {
    int value = 0;
    if (at + width > text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + width, value);
    // The number must fill its whole width: from_chars alone would accept "1:" as 1.
    if (ec != std::errc() || end != text.data() + at + width) return std::nullopt;
    return value;
  };
  // The length is tested first, which makes the fixed positions after it valid to read; 20
  // characters is the form without a fraction.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z')
    return std::nullopt;
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
       minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  int64_t micros = 0;
  if (text.size() > 20) {
    if (text[19] != '.') return std::nullopt;
    // Of the whole length, 20 characters come before the digits and one, the Z, after them.
    const std::string_view digits = text.substr(20, text.size() - 21);
    // Nine digits are the most that surely fit the int that number returns.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::optional<int> fraction = number(20, digits.size());
    if (!fraction) return std::nullopt;
    micros = *fraction;
    // Scales the fraction to microseconds: ".5" is 5 times 100000, or 500000, while ".123456789"
    // loses its last three digits and gives 123456.
    for (size_t i = digits.size(); i < 6; ++i) micros *= 10;
    for (size_t i = 6; i < digits.size(); ++i) micros /= 10;
  } else if (text.size() != 20) {
    return std::nullopt;
  }
  struct tm parts {};
  // The tm fields count years from 1900 and months from 0, the reverse of the shifts in
  // FormatIsoTime.
  parts.tm_year = *year - 1900;
  parts.tm_mon = *month - 1;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  const time_t seconds = timegm(&parts);
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(seconds) + std::chrono::microseconds(micros)));
}

std::string LoadTextReport(const LoadResults& r, const std::vector<LoadThresholdResult>& verdicts) {
  // Guards the parts below that divide by the number of latencies or dereference a percentile. A
  // run whose calls all lack a latency still gets its counts and results.
  const bool calls = r.Histogram.Count() > 0;
  const double mean = calls ? r.SumNs / static_cast<double>(r.Histogram.Count()) : 0;
  std::string out = "\nSummary:\n";
  out += "  Count:\t" + std::to_string(r.Count) + "\n";
  out += "  Total:\t" + Milliseconds(r.TotalSeconds * 1e9) + "\n";
  if (calls) {
    out += "  Slowest:\t" + Milliseconds(static_cast<double>(r.MaxNs)) + "\n";
    out += "  Fastest:\t" + Milliseconds(static_cast<double>(r.MinNs)) + "\n";
    out += "  Average:\t" + Milliseconds(mean) + "\n";
  }
  if (r.RequestedRate) out += "  Requested:\t" + FormatFixed(*r.RequestedRate, 2) + " calls/s\n";
  out += "  Calls/sec:\t" + FormatFixed(CallsPerSecond(r), 2) + "\n";
  // A run with a requested rate shows the line even for 0, since there it says that the schedule
  // was kept.
  if (r.Dropped > 0 || r.RequestedRate) out += "  Dropped:\t" + std::to_string(r.Dropped) + "\n";
  if (r.WarmupCalls)
    out += "  Warm-up:\t" + std::to_string(*r.WarmupCalls) + " calls, not counted\n";

  if (calls) {
    // Eleven marks from the fastest to the slowest; each counts the calls above the mark
    // before it, as ghz draws it.
    constexpr int kMarks = 11;
    constexpr size_t kWidth = 40;
    std::vector<uint64_t> counts(kMarks, 0);
    // Eleven marks span ten steps. When all latencies are equal the step is 0, and the calls go to
    // the first mark.
    const double step = static_cast<double>(r.MaxNs - r.MinNs) / (kMarks - 1);
    for (size_t i = 0; i < r.Histogram.BucketCount(); ++i) {
      const uint64_t count = r.Histogram.BucketCountAt(i);
      if (count == 0) continue;
      // The bucket's smallest value, so that the fastest call falls on the first mark.
      const int64_t lowest = i == 0 ? 0 : LoadHistogram::UpperBound(i - 1);
      const int64_t value = std::clamp(lowest, r.MinNs, r.MaxNs);
      // Rounding up puts a value at the next mark above it: from 10 ms to 110 ms the step is 10
      // ms, so 25 ms gives ceil(1.5) = 2, the mark at 30 ms.
      const int mark =
          step > 0 ? static_cast<int>(std::ceil(static_cast<double>(value - r.MinNs) / step)) : 0;
      // Rounding in the division could carry the slowest call just past the last mark; the clamp
      // keeps the index inside counts.
      counts[std::clamp(mark, 0, kMarks - 1)] += count;
    }
    const uint64_t most = *std::max_element(counts.begin(), counts.end());
    const std::string bar = ConsoleIsUtf8() ? "\xE2\x88\x8E" : "#";
    out += "\nResponse time histogram:\n";
    for (int mark = 0; mark < kMarks; ++mark) {
      const double at = static_cast<double>(r.MinNs) + step * mark;
      // Multiplying before the integer division keeps the proportion: 5 calls against a largest
      // count of 20 draw 10 signs. A small count may draw none, as 1 against 50 does, but its
      // number is still printed.
      const size_t length = most > 0 ? static_cast<size_t>(counts[mark] * kWidth / most) : 0;
      std::string bars;
      for (size_t i = 0; i < length; ++i) bars += bar;
      out += "  " + Pad(FormatFixed(at / 1e6, 3), 10) + " " +
             Pad("[" + std::to_string(counts[mark]) + "]", 10) + "|" + bars + "\n";
    }
    out += "\nLatency distribution:\n";
    for (double percent : kPercentiles) {
      // The cast would print 99.9 as 99, the same name as the percentile before it.
      const std::string name = percent == 99.9 ? "99.9" : std::to_string(static_cast<int>(percent));
      out += "  " + name + " % in " + Milliseconds(static_cast<double>(*PercentileNs(r, percent))) +
             "\n";
    }
  }

  out += SeriesText(r);
  out += "\nResults:\n";
  for (const auto& [text, count] : OrderedResults(r))
    out += "  [" + InternalToConsole(text) + "]\t" + std::to_string(count) +
           (count == 1 ? " call\n" : " calls\n");
  if (!verdicts.empty()) {
    out += "\nThresholds:\n";
    for (const LoadThresholdResult& v : verdicts)
      out += "  " + Pad(InternalToConsole(v.Threshold->Text), 16) + " " +
             (v.Passed ? "passed" : "FAILED") + "  (" + ThresholdValueText(v) + ")\n";
  }
  return out;
}

// Writes the results so that ReadLoadJsonReport can restore them. The ordered Json type keeps keys
// as inserted, so the report order of the results survives.
std::string LoadJsonReport(const LoadResults& r, const std::vector<LoadThresholdResult>& verdicts) {
  Json j;
  // OptionsJson must already hold valid JSON, such as LoadOptionsJson returns; parse throws
  // otherwise.
  j["options"] = Json::parse(r.OptionsJson);
  j["started"] = FormatIsoTime(r.Started);
  j["ended"] = FormatIsoTime(r.Ended);
  j["count"] = r.Count;
  j["ok"] = r.Ok;
  j["errors"] = r.Errors();
  j["total_seconds"] = r.TotalSeconds;
  j["calls_per_second"] = CallsPerSecond(r);
  j["dropped"] = r.Dropped;
  Json latency;
  const bool calls = r.Histogram.Count() > 0;
  // Without latencies the fields become null, so that a reader can't mistake 0 for a measured
  // time.
  auto seconds = [calls](double ns) { return calls ? Json(ns / 1e9) : Json(nullptr); };
  latency["min"] = seconds(static_cast<double>(r.MinNs));
  latency["mean"] = seconds(calls ? r.SumNs / static_cast<double>(r.Histogram.Count()) : 0);
  latency["max"] = seconds(static_cast<double>(r.MaxNs));
  for (size_t i = 0; i < std::size(kPercentiles); ++i) {
    std::optional<int64_t> value = PercentileNs(r, kPercentiles[i]);
    latency[kPercentileKeys[i]] = value ? Json(Seconds(*value)) : Json(nullptr);
  }
  j["latency_seconds"] = latency;
  Json results = Json::object();
  for (const auto& [text, count] : OrderedResults(r)) results[Cp1252ToUtf8(text)] = count;
  j["results"] = results;
  Json buckets = Json::array();
  for (size_t i = 0; i < r.Histogram.BucketCount(); ++i) {
    // Empty buckets are left out. Each pair carries its upper bound, not its index, and the reader
    // finds the bucket again from that bound.
    if (r.Histogram.BucketCountAt(i) == 0) continue;
    buckets.push_back(
        Json::array({Seconds(LoadHistogram::UpperBound(i)), r.Histogram.BucketCountAt(i)}));
  }
  j["histogram"] = Json{{"scheme", LoadHistogram::kScheme}, {"buckets", buckets}};
  Json series = Json::array();
  for (const auto& [at, s] : r.Series) {
    Json second;
    second["time"] = FormatIsoTime(WallClock::time_point(std::chrono::seconds(at)));
    second["calls"] = s.Calls;
    second["ok"] = s.Ok;
    second["errors"] = s.Calls - s.Ok;
    second["dropped"] = s.Dropped;
    for (const auto& [key, percent] : {std::pair{"p50", 50.0}, std::pair{"p99", 99.0}}) {
      std::optional<int64_t> ns = LoadHistogram::Percentile(s.Buckets, percent);
      second[key] = ns ? Json(Seconds(*ns)) : Json(nullptr);
    }
    second["in_flight"] = s.InFlight;
    // The buckets let merge recompute the percentiles of a second exactly.
    Json secondBuckets = Json::array();
    for (const auto& [index, count] : s.Buckets)
      secondBuckets.push_back(Json::array({Seconds(LoadHistogram::UpperBound(index)), count}));
    second["buckets"] = secondBuckets;
    series.push_back(second);
  }
  j["series"] = series;
  if (!verdicts.empty()) {
    Json list = Json::array();
    // ReadLoadJsonReport doesn't read this list back; thresholds have to be evaluated anew on the
    // results it returns.
    for (const LoadThresholdResult& v : verdicts)
      list.push_back({{"threshold", Cp1252ToUtf8(v.Threshold->Text)},
                      {"passed", v.Passed},
                      {"value", v.Value ? Json(*v.Value) : Json(nullptr)}});
    j["thresholds"] = list;
  }
  return j.dump(2) + "\n";
}

// Rebuilds the results from the stored base numbers; derived ones such as the errors, the rate and
// the percentiles are ignored, as they follow from the rest. A missing or malformed part throws a
// runtime_error that begins with the path.
LoadResults ReadLoadJsonReport(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // With exceptions switched off, bad JSON comes back as a discarded value, and the error below
  // can name the file.
  Json j = Json::parse(bytes.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw std::runtime_error(path + ": not a JSON report of ovnetload");
  if (!j.contains("histogram") || !j["histogram"].is_object())
    throw std::runtime_error(path + ": not an ovnetload JSON report (no \"histogram\")");
  const Json& histogram = j["histogram"];
  const std::string scheme = Text(histogram, "scheme", path);
  // Counts can be added only between histograms with the same bucket bounds, so another scheme is
  // refused before any bucket is read.
  if (scheme != LoadHistogram::kScheme)
    throw std::runtime_error(path + ": histogram scheme '" + scheme + "', not '" +
                             LoadHistogram::kScheme + "'");
  LoadResults r;
  std::optional<WallClock::time_point> started = ParseIsoTime(Text(j, "started", path));
  std::optional<WallClock::time_point> ended = ParseIsoTime(Text(j, "ended", path));
  if (!started || !ended) throw std::runtime_error(path + ": started or ended is not a time");
  r.Started = *started;
  r.Ended = *ended;
  // Computed from the two times, as Merge does, rather than read from total_seconds.
  r.TotalSeconds = std::chrono::duration<double>(r.Ended - r.Started).count();
  r.Count = Unsigned(j, "count", path);
  r.Ok = Unsigned(j, "ok", path);
  if (j.contains("options")) r.OptionsJson = j["options"].dump();
  if (j.contains("results") && j["results"].is_object()) {
    for (const auto& [text, count] : j["results"].items()) {
      if (!count.is_number_unsigned())
        throw std::runtime_error(path + ": the count of result '" + text + "' is not a count");
      // Adds instead of assigning, so that two texts which become equal in Cp1252 keep both
      // counts.
      r.Results[Utf8ToCp1252(text)] += count.get<uint64_t>();
    }
  }
  if (!histogram.contains("buckets") || !histogram["buckets"].is_array())
    throw std::runtime_error(path + ": not an ovnetload JSON report (no \"buckets\")");
  // Bounds are stored in seconds, so they are rounded to the nearest nanosecond: 0.0015 gives
  // 1500000. Cutting off instead could land one below the bound. AddToBucket refuses a value that
  // doesn't fit the scheme.
  for (const Json& bucket : histogram["buckets"]) {
    if (!bucket.is_array() || bucket.size() != 2 || !bucket[0].is_number() ||
        !bucket[1].is_number_unsigned() ||
        !r.Histogram.AddToBucket(std::llround(bucket[0].get<double>() * 1e9),
                                 bucket[1].get<uint64_t>()))
      throw std::runtime_error(path + ": a bucket " + bucket.dump() + " is not one of '" +
                               LoadHistogram::kScheme + "'");
  }
  // Both dropped and series may be absent, which leaves 0 and an empty series; if present they
  // must be well formed.
  if (j.contains("dropped")) r.Dropped = Unsigned(j, "dropped", path);
  if (j.contains("series")) {
    if (!j["series"].is_array())
      throw std::runtime_error(path + ": \"series\" is not a list of seconds");
    for (const Json& second : j["series"]) {
      std::optional<WallClock::time_point> at =
          second.is_object() && second.contains("time") && second["time"].is_string()
              ? ParseIsoTime(second["time"].get<std::string>())
              : std::nullopt;
      if (!at) throw std::runtime_error(path + ": a second of \"series\" has no time");
      // Entries whose times fall in the same second are added together.
      LoadSecond& s = r.Series[LoadUnixSecond(*at)];
      s.Calls += Unsigned(second, "calls", path);
      s.Ok += Unsigned(second, "ok", path);
      s.Dropped += Unsigned(second, "dropped", path);
      s.InFlight += Unsigned(second, "in_flight", path);
      if (!second.contains("buckets") || !second["buckets"].is_array())
        throw std::runtime_error(path + ": a second of \"series\" has no buckets");
      for (const Json& bucket : second["buckets"]) {
        // The shape is checked before the values are read, so a malformed bucket ends in the error
        // below, which names the file, and not in a type error from the library.
        const std::optional<size_t> index =
            bucket.is_array() && bucket.size() == 2 && bucket[0].is_number() &&
                    bucket[1].is_number_unsigned()
                ? LoadHistogram::IndexOfBound(std::llround(bucket[0].get<double>() * 1e9))
                : std::nullopt;
        if (!index)
          throw std::runtime_error(path + ": a bucket " + bucket.dump() + " is not one of '" +
                                   LoadHistogram::kScheme + "'");
        s.Buckets[*index] += bucket[1].get<uint64_t>();
      }
    }
  }
  // The conditional yields a temporary, either a copy or a null value, and binding it to a const
  // reference keeps it alive to the end of the function.
  const Json& latency = j.contains("latency_seconds") ? j["latency_seconds"] : Json();
  // LoadJsonReport writes null for these when there are no latencies, so they are required only if
  // the histogram has some.
  if (r.Histogram.Count() > 0) {
    auto ns = [&](const char* key) -> double {
      if (!latency.is_object() || !latency.contains(key) || !latency[key].is_number())
        throw std::runtime_error(path + ": latency_seconds has no " + key);
      return latency[key].get<double>() * 1e9;
    };
    r.MinNs = std::llround(ns("min"));
    r.MaxNs = std::llround(ns("max"));
    // The sum isn't stored, so it is regained from the mean: 100 calls at 2 ms give 200 ms. Merge
    // needs it to weight each run's mean by its calls.
    r.SumNs = ns("mean") * static_cast<double>(r.Histogram.Count());
  }
  return r;
}

// The columns must keep the order in which LoadCsvLine writes them.
std::string LoadCsvHeader() {
  return "time,user,latency_us,result\r\n";
}

std::string LoadCsvLine(WallClock::time_point time, int64_t user, std::optional<int64_t> latencyNs,
                        const std::string& result) {
  std::string line = FormatIsoTime(time) + "," + std::to_string(user) + ",";
  // Three decimals of a microsecond keep the full nanoseconds: 1234567 ns becomes 1234.567.
  // Without a latency the field stays empty, but its comma is still written.
  if (latencyNs) line += FormatFixed(static_cast<double>(*latencyNs) / 1e3, 3);
  line += ",";
  const std::string text = Cp1252ToUtf8(result);
  // Text with a comma, a quote or a line break is put in quotes, with inner quotes doubled: a "b",
  // c becomes "a ""b"", c". Otherwise it would split into further columns or rows.
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    line += text;
  } else {
    line += '"';
    for (char c : text) {
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  return line + "\r\n";
}

// The returned text serves as a key of Results, so errors are grouped by code and message
// together; messages that differ in one detail are counted apart.
std::string LoadServerErrorResult(int32_t code, const std::string& message) {
  return "error " + std::to_string(code) + ": " + OneLine(message);
}

std::string LoadFailureResult(const std::string& message) {
  return OneLine(message);
}

}  // namespace ovnet
