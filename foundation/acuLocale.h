#pragma once
// Regional format settings: a snapshot of the process locale.

#include <array>
#include <cstdint>
#include <string>

#include "acuExport.h"

namespace ovnet {

struct TFormatSettings {
  uint8_t CurrencyFormat = 0;
  uint8_t NegCurrFormat = 0;
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  uint8_t CurrencyDecimals = 2;
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char ListSeparator = ',';
  std::string CurrencyString;
  std::string ShortDateFormat;
  std::string LongDateFormat;
  std::string TimeAMString;
  std::string TimePMString;
  std::string ShortTimeFormat;
  std::string LongTimeFormat;
  std::array<std::string, 12> ShortMonthNames;
  std::array<std::string, 12> LongMonthNames;
  std::array<std::string, 7> ShortDayNames;
  std::array<std::string, 7> LongDayNames;
  uint16_t TwoDigitYearCenturyWindow = 50;
};

// Snapshot of the process's current regional settings (localeconv, nl_langinfo).
OVNET_API TFormatSettings LocaleFormatSettings();

}  // namespace ovnet
