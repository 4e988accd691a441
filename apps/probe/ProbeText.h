#pragma once
// Number texts for output lines and metrics, made without the C library's locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovnet {

struct ProbeResult;

// value with that many decimals ("0.012000").
std::string FormatFixed(double value, int decimals);
// The shortest text that reads back as value ("10", "0.5", "1e-05" stays exact).
std::string FormatShortest(double value);
// A non-negative decimal number ("10", "0.5", ".5"); nullopt for anything else.
std::optional<double> ParseSeconds(std::string_view text);
// The text with "|", CR and LF replaced by blanks, fit for one line of plugin output.
std::string OneLine(std::string_view text);

// A threshold range of the monitoring plugins' guidelines: "N" (alert below 0 or above N),
// "N:" (below N), "~:N" (above N), "N:M" (outside N..M), "@N:M" (inside N..M, ends
// included); ":M" is "0:M".
struct ThresholdRange {
  double Start = 0;
  double End = 0;  // infinity for "N:"
  bool Inside = false;
  // Whether value is to be alerted on.
  bool Alerts(double value) const;
  // The range for performance data, with the numbers as FormatFixed(.., 6) writes them.
  std::string PerfText() const;
};
// The range written in text; nullopt when malformed or its start is above its end.
std::optional<ThresholdRange> ParseRange(std::string_view text);

// A time in seconds since 1970 as "2026-12-19 06:50:00 UTC".
std::string UtcDate(int64_t seconds);

// The probe's log: the masked connection string, each phase with its time, the whole time,
// the outcome with its failure text, the certificate's expiry; one item a line.
std::string ProbeLog(const ProbeResult& result, std::string_view connectionString);

}  // namespace ovnet
