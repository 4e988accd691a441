#pragma once
// Number texts for output lines and metrics, made without the C library's locale.

#include <optional>
#include <string>
#include <string_view>

namespace ovnet {

// value with that many decimals ("0.012000").
std::string FormatFixed(double value, int decimals);
// The shortest text that reads back as value ("10", "0.5", "1e-05" stays exact).
std::string FormatShortest(double value);
// A non-negative decimal number ("10", "0.5", ".5"); nullopt for anything else.
std::optional<double> ParseSeconds(std::string_view text);
// The text with "|", CR and LF replaced by blanks, fit for one line of plugin output.
std::string OneLine(std::string_view text);

}  // namespace ovnet
