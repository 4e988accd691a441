// Threshold ranges as monitoring plugins read them: which values alert, what the
// performance data shows, and which texts are refused.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ProbeText.h"

namespace ovnet {
namespace {

// The limits themselves belong to the range: 10 is quiet for "10:20" and alerts for "@10:20",
// where the @ turns the sense round.
TEST(ThresholdRangeTest, AlertsOutsideOrInsideAsWritten) {
  struct Case {
    const char* text;
    std::vector<double> alert;
    std::vector<double> quiet;
    const char* perf;
  };
  // A missing start means 0, so "10" and ":0.5" alert on negative values, while ~ means no lower
  // limit. The performance text drops a start of 0 for "10" but writes it out for "@10".
  const std::vector<Case> cases = {
      {"10", {-0.001, 10.001, 1e9}, {0, 5, 10}, "10.000000"},
      {"10:", {9.999, 0, -1}, {10, 1e9}, "10.000000:"},
      {"~:10", {10.001, 1e9}, {-1e9, 0, 10}, "~:10.000000"},
      {"10:20", {9.999, 20.001, 0}, {10, 15, 20}, "10.000000:20.000000"},
      {"@10:20", {10, 15, 20}, {9.999, 20.001}, "@10.000000:20.000000"},
      {"@10", {0, 10}, {-0.001, 10.001}, "@0.000000:10.000000"},
      {":0.5", {0.501, -0.1}, {0, 0.5}, "0.500000"},
      {"~:", {}, {-1e9, 0, 1e9}, "~:"},
      {"0.25", {0.2501}, {0.25}, "0.250000"},
      {".5", {0.51}, {0.5}, "0.500000"},
      {"1e-3", {0.0011}, {0.001}, "0.001000"},
      {"2.5E1:3e1", {24.9, 30.1}, {25, 30}, "25.000000:30.000000"},
      {"-5:-1", {0, -0.9, -5.1}, {-5, -1}, "-5.000000:-1.000000"},
      {"5:5", {4.999, 5.001}, {5}, "5.000000:5.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ThresholdRange> range = ParseRange(c.text);
    // Must be ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(range);
    for (double v : c.alert) EXPECT_TRUE(range->Alerts(v)) << v;
    for (double v : c.quiet) EXPECT_FALSE(range->Alerts(v)) << v;
    EXPECT_EQ(range->PerfText(), c.perf);
  }
}

TEST(ThresholdRangeTest, MalformedOrReversedRangesAreRefused) {
  // "-1" is refused because it reads as 0 to -1, a reversed range, although "-5:-1" is accepted
  // above. Texts such as "+1", " 1", "inf" and "nan" are ones that strtod would take, so the
  // parser has to be stricter than that.
  for (const char* text : {"", "@", "~", "-1", "20:10", "@20:10", "a", "1:b", "+1", "1s", "1::2",
                           "inf", "nan", "~:nan", "10:~", "1,5", " 1"}) {
    EXPECT_FALSE(ParseRange(text)) << text;
  }
}

}  // namespace
}  // namespace ovnet
