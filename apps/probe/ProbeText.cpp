#include "ProbeText.h"

#include "Probe.h"
#include "ProbeConfig.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace ovnet {

std::string FormatFixed(double value, int decimals) {
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

std::string FormatShortest(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

std::optional<double> ParseSeconds(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '|' || c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

namespace {

// A number of a range: decimals and exponents, a sign only as "-".
std::optional<double> RangeNumber(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace

bool ThresholdRange::Alerts(double value) const {
  const bool within = value >= Start && value <= End;
  return Inside ? within : !within;
}

std::string ThresholdRange::PerfText() const {
  const bool openStart = std::isinf(Start), openEnd = std::isinf(End);
  std::string text = Inside ? "@" : "";
  if (!Inside && Start == 0 && !openEnd) return FormatFixed(End, 6);
  text += openStart ? "~" : FormatFixed(Start, 6);
  text += ":";
  if (!openEnd) text += FormatFixed(End, 6);
  return text;
}

std::optional<ThresholdRange> ParseRange(std::string_view text) {
  ThresholdRange range;
  if (!text.empty() && text.front() == '@') {
    range.Inside = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    std::optional<double> end = RangeNumber(text);
    if (!end) return std::nullopt;
    range.End = *end;
  } else {
    const std::string_view start = text.substr(0, colon), end = text.substr(colon + 1);
    if (start == "~") {
      range.Start = -std::numeric_limits<double>::infinity();
    } else if (!start.empty()) {
      std::optional<double> value = RangeNumber(start);
      if (!value) return std::nullopt;
      range.Start = *value;
    }
    if (end.empty()) {
      range.End = std::numeric_limits<double>::infinity();
    } else {
      std::optional<double> value = RangeNumber(end);
      if (!value) return std::nullopt;
      range.End = *value;
    }
  }
  if (range.Start > range.End) return std::nullopt;
  return range;
}

std::string UtcDate(int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string ProbeLog(const ProbeResult& result, std::string_view connectionString) {
  std::string log = "connection string: " + MaskPasswords(connectionString) + "\n";
  const std::pair<const char*, double> phases[] = {
      {"resolve", result.Phases.Resolve},   {"connect", result.Phases.Connect},
      {"tls", result.Phases.Tls},           {"open", result.Phases.Open},
      {"exchange", result.Phases.Exchange}, {"time", result.Duration}};
  for (const auto& [name, seconds] : phases) {
    log += std::string(name) + ": " + FormatFixed(seconds, 6) + " s\n";
  }
  if (result.Success()) {
    log += "result: success\n";
  } else {
    log += "result: failure (" + std::string(ProbeFailureKindName(result.Failure)) + ")";
    if (result.Failure == ProbeFailureKind::ServerError) {
      log += " code " + std::to_string(result.ServerErrorCode) + ": " +
             (result.ServerErrorText.empty() ? result.Message : result.ServerErrorText);
    } else {
      log += ": " + result.Message;
    }
    log += "\n";
  }
  if (result.CertNotAfter) log += "certificate expires: " + UtcDate(*result.CertNotAfter) + "\n";
  return log;
}

}  // namespace ovnet
