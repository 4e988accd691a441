/*
 * Builds a run's ordered parameters from two sources. LoadParameters first appends the settings
 * file's entries, then applies each command-line switch through Set. A switch thus overrides or
 * removes a file entry, and an overridden entry keeps its position.
 */
#include "ParameterList.h"

#include <algorithm>
#include <stdexcept>

#include "IniFile.h"
#include "acuPlatform.h"
#include "acuStrings.h"
#include "acuText.h"

namespace ovnet {

namespace {

constexpr std::string_view kSettingsSection = "Default";

// The settings file's entries; a file that is absent or cannot be read gives none.
std::vector<IniEntry> ReadSettingsFile(const std::string& fileName) {
  return ReadIniFileSection(fileName, kSettingsSection);
}

}  // namespace

void ParameterList::Append(std::string_view name, std::string_view value) {
  entries_.push_back({std::string(name), std::string(value)});
}

void ParameterList::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Parameter& p) { return SameTextAscii(p.Name, name); });
  if (value.empty()) {
    if (it != entries_.end()) entries_.erase(it);
  } else if (it != entries_.end()) {
    it->Value = value;
  } else {
    Append(name, value);
  }
}

const Parameter* ParameterList::Find(std::string_view name) const {
  for (const Parameter& p : entries_)
    if (SameTextAscii(p.Name, name)) return &p;
  return nullptr;
}

std::string SettingsFileName(std::string_view programPath) {
  const size_t nameStart = ExtractFilePath(programPath).size();
  const std::string lowered = LowerAscii(programPath);
  // The search starts at the file name, so ".exe" in a directory name is passed over:
  // "/opt/a.exe/Run.EXE" gives "/opt/a.exe/Run.ini". Lowering only A-Z keeps the positions valid
  // for the unlowered path.
  const size_t exe = lowered.find(".exe", nameStart);
  std::string result(programPath);
  if (exe == std::string::npos) return result + ".ini";
  return result.replace(exe, 4, ".ini");
}

std::optional<ParameterList> LoadParameters(std::string_view programPath,
                                            const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  ParameterList params;
  for (IniEntry& e : ReadSettingsFile(FindProgramFile(SettingsFileName(programPath))))
    params.Append(e.Key, e.Value);
  for (const std::string& raw : args) {
    const std::string arg = ArgumentToInternal(raw);
    // The first character is the switch mark, whatever it is.
    const std::string_view body = std::string_view(arg).substr(arg.empty() ? 0 : 1);
    // Only the first colon splits, so "/svr:host:90" gives the name "svr" and the value "host:90".
    const size_t colon = body.find(':');
    // A switch without a colon passes an empty value to Set, which removes the entry of that name.
    if (colon == std::string_view::npos)
      params.Set(body, {});
    else
      params.Set(body.substr(0, colon), body.substr(colon + 1));
  }
  return params;
}

}  // namespace ovnet
