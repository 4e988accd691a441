#pragma once
// Small text helpers shared by every layer: the integer-text rule, ASCII case mapping,
// trimming of control characters and blanks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acuExport.h"

namespace ovnet {

// Read an integer text: optional leading blanks, optional "+"/"-", then decimal digits or
// hexadecimal introduced by "$", "x", "X", "0x", "0X" (at most eight significant digits,
// taken as a 32-bit pattern). Nothing may follow. Decimals must fit in 32 signed bits.
// Answers nothing when the text is not an integer text.
OVNET_API std::optional<int32_t> TryStrToInt(std::string_view text);

// TryStrToInt, raising std::runtime_error "'<text>' is not a valid integer value".
OVNET_API int32_t StrToInt(std::string_view text);

// The message StrToInt raises for text.
OVNET_API std::string InvalidIntegerMessage(std::string_view text);

// Copy with the letters A-Z turned into a-z (other bytes unchanged).
OVNET_API std::string LowerAscii(std::string_view text);
// Copy with the letters a-z turned into A-Z (other bytes unchanged).
OVNET_API std::string UpperAscii(std::string_view text);
// Equality ignoring the case of ASCII letters only.
OVNET_API bool SameTextAscii(std::string_view a, std::string_view b);

// Without leading and trailing bytes of codes 0 to 32.
OVNET_API std::string_view Trim(std::string_view text);

}  // namespace ovnet
