// Regional format settings taken from the process locale (localeconv, nl_langinfo) and
// expressed the way the rest of the system reads them: single-byte separators,
// Windows-1252 names and date/time patterns with "/" and ":" as separator placeholders.

#include "acuLocale.h"

#include "acuText.h"

#include <langinfo.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <string_view>

namespace ovnet {

namespace {

bool LocaleIsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// A locale text as Windows-1252 (locale texts are UTF-8 on a UTF-8 locale).
std::string Internal(const char* text, bool utf8) {
  if (!text) return {};
  return utf8 ? Utf8ToCp1252(text) : std::string(text);
}

char FirstByte(const std::string& text, char fallback) {
  return text.empty() ? fallback : text[0];
}

// Separator used between the fields of a strftime pattern: the first byte after a
// conversion that is neither "%" nor a letter or digit.
char PatternSeparator(std::string_view pattern, char fallback) {
  for (size_t i = 0; i + 2 < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    char c = pattern[i + 2];
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c != '%' && !alnum && c != ' ') return c;
  }
  return fallback;
}

// A strftime pattern in the system's notation ("dd/mm/yyyy", "hh:nn:ss"), its separator
// turned into the placeholder ("/" for dates, ":" for times).
std::string ConvertPattern(std::string_view pattern, char separator, char placeholder) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%' || i + 1 >= pattern.size()) {
      out += c == separator ? placeholder : c;
      continue;
    }
    char k = pattern[++i];
    if (k == 'E' || k == 'O') {  // alternative-representation modifiers
      if (i + 1 >= pattern.size()) break;
      k = pattern[++i];
    }
    switch (k) {
      case 'd':
        out += "dd";
        break;
      case 'e':
        out += "d";
        break;
      case 'm':
        out += "mm";
        break;
      case 'b':
      case 'h':
        out += "mmm";
        break;
      case 'B':
        out += "mmmm";
        break;
      case 'a':
        out += "ddd";
        break;
      case 'A':
        out += "dddd";
        break;
      case 'y':
        out += "yy";
        break;
      case 'Y':
      case 'G':
        out += "yyyy";
        break;
      case 'D':
        out += "mm/dd/yy";
        break;
      case 'F':
        out += "yyyy/mm/dd";
        break;
      case 'H':
        out += "hh";
        break;
      case 'k':
        out += "h";
        break;
      case 'I':
        out += "hh";
        break;
      case 'l':
        out += "h";
        break;
      case 'M':
        out += "nn";
        break;
      case 'S':
        out += "ss";
        break;
      case 'p':
      case 'P':
        out += "AMPM";
        break;
      case 'T':
        out += "hh:nn:ss";
        break;
      case 'R':
        out += "hh:nn";
        break;
      case 'r':
        out += "hh:nn:ss AMPM";
        break;
      case 'n':
      case 't':
        out += ' ';
        break;
      case '%':
        out += '%';
        break;
      default:
        break;  // zone names and the like have no counterpart
    }
  }
  // Trim what dropped conversions may leave behind.
  while (!out.empty() && (out.back() == ' ' || out.back() == ',')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  return out;
}

// The long time pattern without its seconds ("hh:nn:ss AMPM" -> "hh:nn AMPM").
std::string WithoutSeconds(std::string pattern) {
  size_t p = pattern.find(":ss");
  if (p != std::string::npos) pattern.erase(p, 3);
  return pattern;
}

// Position code of the currency symbol: 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $".
uint8_t CurrencyPosition(char precedes, char separated) {
  bool pre = precedes == CHAR_MAX ? true : precedes != 0;
  bool sep = separated != CHAR_MAX && separated != 0;
  return static_cast<uint8_t>(pre ? (sep ? 2 : 0) : (sep ? 3 : 1));
}

// Negative currency code 0..15 from the symbol's place and the sign's place.
uint8_t NegativeCurrencyFormat(char precedes, char separated, char signPosition) {
  // Rows: [precedes][separated]; columns: sign position 0 (parentheses) to 4.
  static constexpr uint8_t kTable[2][2][5] = {
      {{4, 5, 7, 6, 7}, {15, 8, 10, 13, 10}},  // symbol after the amount
      {{0, 1, 3, 1, 2}, {14, 9, 11, 9, 12}}};  // symbol before the amount
  int pre = precedes == CHAR_MAX ? 1 : (precedes != 0);
  int sep = separated == CHAR_MAX ? 0 : (separated != 0);
  int sign = (signPosition < 0 || signPosition > 4) ? 1 : signPosition;
  return kTable[pre][sep][sign];
}

}  // namespace

TFormatSettings LocaleFormatSettings() {
  TFormatSettings f;
  const bool utf8 = LocaleIsUtf8();
  const lconv* lc = std::localeconv();

  f.DecimalSeparator = FirstByte(Internal(lc->decimal_point, utf8), '.');
  f.ThousandSeparator = FirstByte(Internal(lc->thousands_sep, utf8), ',');
  if (f.ThousandSeparator == f.DecimalSeparator)
    f.ThousandSeparator = f.DecimalSeparator == ',' ? '.' : ',';
  f.ListSeparator = f.DecimalSeparator == ',' ? ';' : ',';

  f.CurrencyString = Internal(lc->currency_symbol, utf8);
  f.CurrencyFormat = CurrencyPosition(lc->p_cs_precedes, lc->p_sep_by_space);
  f.NegCurrFormat = NegativeCurrencyFormat(lc->n_cs_precedes, lc->n_sep_by_space, lc->n_sign_posn);
  f.CurrencyDecimals = (lc->frac_digits == CHAR_MAX || lc->frac_digits < 0)
                           ? 2
                           : static_cast<uint8_t>(lc->frac_digits);

  const std::string dateFmt = Internal(nl_langinfo(D_FMT), utf8);
  const std::string timeFmt = Internal(nl_langinfo(T_FMT), utf8);
  f.DateSeparator = PatternSeparator(dateFmt, '/');
  f.TimeSeparator = PatternSeparator(timeFmt, ':');

  f.ShortDateFormat = ConvertPattern(dateFmt, f.DateSeparator, '/');
  if (f.ShortDateFormat.empty()) f.ShortDateFormat = "mm/dd/yyyy";
  // There is no long date pattern in the locale: name the weekday and month in the short
  // pattern's order of day and month.
  const size_t day = f.ShortDateFormat.find('d');
  const size_t month = f.ShortDateFormat.find('m');
  const size_t year = f.ShortDateFormat.find('y');
  if (year != std::string::npos && year < month && year < day)
    f.LongDateFormat = "yyyy mmmm d, dddd";
  else if (day < month)
    f.LongDateFormat = "dddd, d mmmm yyyy";
  else
    f.LongDateFormat = "dddd, mmmm d, yyyy";

  f.LongTimeFormat = ConvertPattern(timeFmt, f.TimeSeparator, ':');
  if (f.LongTimeFormat.empty()) f.LongTimeFormat = "hh:nn:ss";
  f.ShortTimeFormat = WithoutSeconds(f.LongTimeFormat);

  f.TimeAMString = Internal(nl_langinfo(AM_STR), utf8);
  f.TimePMString = Internal(nl_langinfo(PM_STR), utf8);
  if (f.TimeAMString.empty()) f.TimeAMString = "AM";
  if (f.TimePMString.empty()) f.TimePMString = "PM";

  static constexpr nl_item kShortMonths[12] = {ABMON_1, ABMON_2,  ABMON_3,  ABMON_4,
                                               ABMON_5, ABMON_6,  ABMON_7,  ABMON_8,
                                               ABMON_9, ABMON_10, ABMON_11, ABMON_12};
  static constexpr nl_item kLongMonths[12] = {MON_1, MON_2, MON_3, MON_4,  MON_5,  MON_6,
                                              MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
  static constexpr nl_item kShortDays[7] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4,
                                            ABDAY_5, ABDAY_6, ABDAY_7};
  static constexpr nl_item kLongDays[7] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
  for (size_t i = 0; i < 12; ++i) {
    f.ShortMonthNames[i] = Internal(nl_langinfo(kShortMonths[i]), utf8);
    f.LongMonthNames[i] = Internal(nl_langinfo(kLongMonths[i]), utf8);
  }
  for (size_t i = 0; i < 7; ++i) {  // Sunday first
    f.ShortDayNames[i] = Internal(nl_langinfo(kShortDays[i]), utf8);
    f.LongDayNames[i] = Internal(nl_langinfo(kLongDays[i]), utf8);
  }
  f.TwoDigitYearCenturyWindow = 50;
  return f;
}

}  // namespace ovnet
