/*
 * Turns INI text into key and value entries in three layers. ForEachIniLine splits and classifies
 * the lines, ReadIniSection keeps those of one section, and ReadIniFileSection feeds it a decoded
 * file. An IniLine holds views into the caller's text, so ReadIniSection copies what must outlive
 * the visit.
 */
#include "IniFile.h"

#include <stdexcept>

#include "acuPlatform.h"
#include "acuStrings.h"
#include "acuText.h"

namespace ovnet {

void ForEachIniLine(std::string_view text, const std::function<bool(const IniLine&)>& visit) {
  size_t start = 0, number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    ++number;

    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    IniLine item;
    item.Number = number;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      item.IsSection = true;
      item.Closed = close != std::string_view::npos;
      // For "[Default]" the "]" is at index 8, so the 7 characters from index 1 are taken. Without
      // a "]" the rest of the line is the name.
      item.Name = Trim(
          line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else {
      const size_t equals = line.find('=');
      if (equals == std::string_view::npos) continue;
      item.Name = Trim(line.substr(0, equals));
      item.Value = Trim(line.substr(equals + 1));
    }
    if (!visit(item)) return;
  }
}

std::vector<IniEntry> ReadIniSection(std::string_view text, std::string_view section) {
  std::vector<IniEntry> entries;
  bool inside = false, found = false;
  ForEachIniLine(text, [&](const IniLine& line) {
    if (line.IsSection) {
      // Once the wanted section was found, the next head of any name ends the visit.
      if (found) return false;  // only the first section of that name counts
      inside = found = SameTextAscii(line.Name, section);
      return true;
    }
    if (!inside) return true;
    bool repeated = false;
    for (const IniEntry& e : entries) repeated = repeated || SameTextAscii(e.Key, line.Name);
    if (!repeated) entries.push_back({std::string(line.Name), std::string(line.Value)});
    return true;
  });
  return entries;
}

std::vector<IniEntry> ReadIniFileSection(const std::string& path, std::string_view section) {
  if (!FileExists(path)) return {};
  std::string bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::runtime_error&) {
    // A read that fails after the existence check gives the same answer as an absent file.
    return {};
  }
  return ReadIniSection(DecodeUserFile(bytes), section);
}

}  // namespace ovnet
