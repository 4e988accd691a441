#include "utuSysUtils.h"

#include "acuStrings.h"

namespace ovnet {

namespace {

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

// Index of the closing double quote of the quoted text that opens at text[open] (doubled
// quotes inside stand for one and close nothing), or npos when it is never closed.
size_t ClosingQuote(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    if (i + 1 < text.size() && text[i + 1] == '"') {
      ++i;
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

// The trimmed value without its quotes. Text after the closing quote is dropped; without
// a closing quote the value's last character is dropped instead.
std::string Unquote(std::string_view value) {
  if (value.empty() || value[0] != '"') return std::string(value);
  const size_t close = ClosingQuote(value, 0);
  if (close == std::string_view::npos)
    return value.size() < 2 ? std::string() : std::string(value.substr(1, value.size() - 2));
  std::string out;
  out.reserve(close - 1);
  for (size_t i = 1; i < close; ++i) {
    out += value[i];
    if (value[i] == '"') ++i;  // the second of a doubled pair
  }
  return out;
}

}  // namespace

bool GetConnectionParam(std::string_view connectionString, std::string_view name,
                        std::string& value, bool caseSensitive) {
  value.clear();
  const std::string_view s = connectionString;
  size_t pair = 0;
  while (pair < s.size()) {
    const size_t keyEnd = s.find_first_of("=;", pair);
    if (keyEnd == std::string_view::npos) return false;
    if (s[keyEnd] == ';') {  // a pair without "=" names nothing
      pair = keyEnd + 1;
      continue;
    }

    // The pair ends at the first ";" after the value, or after its closing quote.
    size_t valueStart = keyEnd + 1;
    while (valueStart < s.size() && IsBlank(s[valueStart])) ++valueStart;
    size_t scanFrom = valueStart;
    if (valueStart < s.size() && s[valueStart] == '"') {
      const size_t close = ClosingQuote(s, valueStart);
      if (close != std::string_view::npos) scanFrom = close + 1;
    }
    size_t pairEnd = s.find(';', scanFrom);
    if (pairEnd == std::string_view::npos) pairEnd = s.size();

    const std::string_view key = Trim(s.substr(pair, keyEnd - pair));
    if (caseSensitive ? key == name : SameTextAscii(key, name)) {
      value = Unquote(Trim(s.substr(keyEnd + 1, pairEnd - keyEnd - 1)));
      return true;
    }
    pair = pairEnd + 1;
  }
  return false;
}

std::string QuoteConnectionValue(std::string_view value) {
  const bool needsQuotes = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                                              value.find_first_of(";\"") != std::string_view::npos);
  if (!needsQuotes) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

}  // namespace ovnet
