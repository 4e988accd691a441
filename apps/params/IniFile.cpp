#include "IniFile.h"

#include <stdexcept>

#include "acuPlatform.h"
#include "acuStrings.h"
#include "acuText.h"

namespace ovnet {

std::vector<IniEntry> ReadIniSection(std::string_view text, std::string_view section) {
  std::vector<IniEntry> entries;
  bool inside = false, found = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;

    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (found) break;  // only the first section of that name counts
      const size_t close = line.find(']');
      const std::string_view name = Trim(
          line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      inside = found = SameTextAscii(name, section);
      continue;
    }
    if (!inside) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, equals));
    bool repeated = false;
    for (const IniEntry& e : entries) repeated = repeated || SameTextAscii(e.Key, key);
    if (!repeated)
      entries.push_back({std::string(key), std::string(Trim(line.substr(equals + 1)))});
  }
  return entries;
}

std::vector<IniEntry> ReadIniFileSection(const std::string& path, std::string_view section) {
  if (!FileExists(path)) return {};
  std::string bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::runtime_error&) {
    return {};
  }
  return ReadIniSection(DecodeUserFile(bytes), section);
}

}  // namespace ovnet
