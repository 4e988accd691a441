#pragma once
// A small reader of INI texts: the product's one INI dialect, for the console programs'
// settings files and the monitor's login settings.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovnet {

// One key=value line of a section.
struct IniEntry {
  std::string Key;
  std::string Value;
};

// One line of an INI text that is not skipped: a section head or a key=value line.
struct IniLine {
  bool IsSection = false;
  bool Closed = false;     // a section head with its "]"
  std::string_view Name;   // the section's name, else the key; blanks around dropped
  std::string_view Value;  // of a key=value line; blanks around dropped
  size_t Number = 0;       // counted from 1
};

// Visit the lines of text that are not skipped (blank lines, lines starting with ";" or
// "#", lines without "=" outside section heads), in order, until visit answers false.
void ForEachIniLine(std::string_view text, const std::function<bool(const IniLine&)>& visit);

// The entries of the first section named section (ignoring the case of A-Z) in text, in
// the text's order; empty when there is no such section. Lines are split at the first "=",
// with blanks around key and value dropped; blank lines, lines starting with ";" or "#"
// and lines without "=" are skipped; a key seen before in the section (any case) keeps
// its first value.
std::vector<IniEntry> ReadIniSection(std::string_view text, std::string_view section);

// The entries of that section of a file written by a user (UTF-8 with or without a
// byte-order mark, else Windows-1252), as internal texts; empty when the file is absent
// or cannot be read.
std::vector<IniEntry> ReadIniFileSection(const std::string& path, std::string_view section);

}  // namespace ovnet
