#pragma once
// The text-encoding boundary. Inside the system (and on the wire) a text is a string of
// Windows-1252 bytes; where a text crosses into the platform it is converted here.

#include <string>
#include <string_view>

#include "acuExport.h"

namespace ovnet {

// Windows-1252 bytes to UTF-8 (the five unassigned bytes map to U+0081, U+008D, ...).
OVNET_API std::string Cp1252ToUtf8(std::string_view text);
// UTF-8 to Windows-1252; a character Windows-1252 cannot hold, or an invalid sequence,
// becomes "?".
OVNET_API std::string Utf8ToCp1252(std::string_view text);
// Whether the bytes are valid UTF-8.
OVNET_API bool IsValidUtf8(std::string_view text);

// Whether the codeset of the locale the environment names is UTF-8 (decided once; the
// process locale is neither read nor changed).
OVNET_API bool ConsoleIsUtf8();
// A command-line argument as an internal text (converted from UTF-8 on a UTF-8 locale).
OVNET_API std::string ArgumentToInternal(std::string_view arg);
// An internal text as console bytes: converted to UTF-8 on a UTF-8 locale; CR LF becomes
// the platform's line end.
OVNET_API std::string InternalToConsole(std::string_view text);
// Print an internal text and a line end to standard output.
OVNET_API void PrintLine(std::string_view text);

// The content of a file users write, as an internal text: a UTF-8 byte-order mark is
// dropped and the rest decoded from UTF-8; a file without the mark that is valid UTF-8
// and holds non-ASCII bytes is decoded from UTF-8 too; anything else passes unchanged.
OVNET_API std::string DecodeUserFile(std::string_view bytes);

}  // namespace ovnet
