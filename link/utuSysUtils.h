#pragma once
// Connection strings: ";"-separated key=value pairs.

#include <string>
#include <string_view>

#include "acuExport.h"

namespace ovnet {

// Whether the key is present as a whole key at the start of a pair (blanks around it
// ignored; A-Z case ignored unless caseSensitive); value receives its trimmed, unquoted
// value (empty when absent or empty). A value starting with a double quote runs to its
// closing quote (doubled quotes stand for one) and may hold ";".
OVNET_API bool GetConnectionParam(std::string_view connectionString, std::string_view name,
                                  std::string& value, bool caseSensitive = false);

// A value written so that GetConnectionParam reads it back unchanged: as it is, or wrapped
// in double quotes (inner quotes doubled) when it holds ";" or a double quote or begins or
// ends with a blank or control character.
OVNET_API std::string QuoteConnectionValue(std::string_view value);

}  // namespace ovnet
