#pragma once
// The parameters of a console program: the settings file's section "Default" followed by
// the command-line switches, as one ordered list of named texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovnet {

// One name=value entry.
struct Parameter {
  std::string Name;
  std::string Value;
};

// Ordered entries; names are compared ignoring the case of A-Z.
class ParameterList {
 public:
  // Add an entry at the end, even with an empty value (settings-file entries).
  void Append(std::string_view name, std::string_view value);
  // Non-empty value: replace the entry's value in place, or append one; empty value:
  // remove the entry of that name, if any.
  void Set(std::string_view name, std::string_view value);
  // The entry of that name, or nullptr when absent.
  const Parameter* Find(std::string_view name) const;
  // Whether an entry of that name exists, whatever its value.
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // All entries in order.
  const std::vector<Parameter>& Entries() const { return entries_; }

 private:
  std::vector<Parameter> entries_;
};

// The settings file beside the program: the first ".exe" (any case) of the file name
// replaced by ".ini", or ".ini" appended when the name has none.
std::string SettingsFileName(std::string_view programPath);

// The parameters of a run, or nullopt when args is empty (the settings file is then not
// read). args are argv[1..] as the platform gave them. The settings file is the one
// FindProgramFile finds for SettingsFileName; a missing or unreadable one gives no entries.
std::optional<ParameterList> LoadParameters(std::string_view programPath,
                                            const std::vector<std::string>& args);

}  // namespace ovnet
