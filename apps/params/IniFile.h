#pragma once
// A small reader of INI texts, for the console programs' settings files.

#include <string>
#include <string_view>
#include <vector>

namespace ovnet {

// One key=value line of a section.
struct IniEntry {
  std::string Key;
  std::string Value;
};

// The entries of the first section named section (ignoring the case of A-Z) in text, in
// the text's order; empty when there is no such section. Lines are split at the first "=",
// with blanks around key and value dropped; blank lines, lines starting with ";" or "#"
// and lines without "=" are skipped; a key seen before in the section (any case) keeps
// its first value.
std::vector<IniEntry> ReadIniSection(std::string_view text, std::string_view section);

}  // namespace ovnet
