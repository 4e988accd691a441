/*
 * Parses integers by hand and maps case for ASCII letters alone, without consulting the locale.
 * TryStrToInt does the parsing and signals failure with an empty optional, which StrToInt turns
 * into an exception.
 */
#include "acuStrings.h"

#include <stdexcept>

namespace ovnet {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

std::optional<int32_t> TryStrToInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Empty text, blanks alone or a lone sign end here.
  if (i >= s.size()) return std::nullopt;

  bool hex = false;
  if (s[i] == '$' || s[i] == 'x' || s[i] == 'X') {
    hex = true;
    ++i;
  } else if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;

  if (hex) {
    uint32_t value = 0;
    int significant = 0;
    for (; i < s.size(); ++i) {
      int d = HexDigit(s[i]);
      if (d < 0) return std::nullopt;
      // Leading zeros do not count: "$0000000001" has one significant digit and gives 1, while
      // "$123456789" fails at its ninth digit, before the shift could lose bits.
      if (value != 0 || d != 0) ++significant;
      if (significant > 8) return std::nullopt;
      value = (value << 4) | static_cast<uint32_t>(d);
    }
    // Unsigned negation wraps, so "-$1" becomes FFFFFFFF, which reads as -1, the same as
    // "$FFFFFFFF".
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
  }

  int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
    // Testing after each digit keeps long input from overflowing the 64-bit value. 2147483648
    // itself passes because "-2147483648" is valid; without the minus, the range test below
    // rejects it.
    if (value > int64_t{2147483648}) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string InvalidIntegerMessage(std::string_view text) {
  std::string m = "'";
  m.append(text);
  m += "' is not a valid integer value";
  return m;
}

int32_t StrToInt(std::string_view text) {
  if (auto v = TryStrToInt(text)) return *v;
  throw std::runtime_error(InvalidIntegerMessage(text));
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  // The result is a view into the caller's bytes, so it must not outlive them; text of blanks
  // alone gives an empty view.
  return text.substr(b, e - b);
}

}  // namespace ovnet
