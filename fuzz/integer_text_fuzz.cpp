// Checks the integer-text rule against a plain reference on arbitrary texts: decimal texts
// (blanks, sign, digits) are read exactly when they fit 32 bits; every value read prints and
// reads back the same; the raising form agrees with the optional one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "acuStrings.h"

namespace {

// The value of a text of leading blanks, an optional sign and decimal digits, when it is
// one and fits 32 bits.
std::optional<int32_t> DecimalReference(std::string_view s, bool& isDecimal) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  isDecimal = i < s.size();
  int64_t value = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      isDecimal = false;
      return std::nullopt;
    }
    if (!overflow) value = value * 10 + (s[i] - '0');
    overflow = overflow || value > int64_t{1} << 32;
  }
  if (negative) value = -value;
  if (overflow || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<int32_t> read = ovnet::TryStrToInt(text);

  bool isDecimal = false;
  const std::optional<int32_t> expected = DecimalReference(text, isDecimal);
  if (isDecimal && read != expected) std::abort();

  try {
    const int32_t raised = ovnet::StrToInt(text);
    if (!read || raised != *read) std::abort();
  } catch (const std::runtime_error& e) {
    // Compared as C strings: what() ends at the first NUL of the text.
    if (read || std::strcmp(e.what(), ovnet::InvalidIntegerMessage(text).c_str()) != 0)
      std::abort();
  }

  if (read && ovnet::TryStrToInt(std::to_string(*read)) != read) std::abort();
  return 0;
}
