// Reads arbitrary bytes as a console program's settings file and loads the parameters with
// a command line. Input: the file's bytes, then NUL-separated arguments after the first NUL.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "IniFile.h"
#include "ParameterList.h"

namespace {

// A private folder holding "prog" and its "prog.ini"; made once per fuzzing process, in
// memory when the machine allows (the file is rewritten on every run), removed at exit.
std::string folder;

void RemoveFolder() {
  std::filesystem::remove_all(folder);
}

const std::string& ProgramPath() {
  static const std::string path = [] {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(base) + "/ovnet-ini-fuzz-XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) {
        folder = pattern;
        std::atexit(RemoveFolder);
        return folder + "/prog";
      }
    }
    std::abort();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view file = input.substr(0, split);
  std::vector<std::string> args;
  for (size_t at = split; at != std::string_view::npos && at < input.size();) {
    const size_t next = input.find('\0', at + 1);
    args.emplace_back(input.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
    at = next;
  }

  for (const ovnet::IniEntry& e : ovnet::ReadIniSection(file, "default"))
    if (e.Key.find('=') != std::string::npos) std::abort();  // split at the first "="

  std::ofstream(ProgramPath() + ".ini", std::ios::binary | std::ios::trunc) << file;
  const auto params = ovnet::LoadParameters(ProgramPath(), args);
  if (params.has_value() == args.empty()) std::abort();
  if (params)
    for (const ovnet::Parameter& p : params->Entries())
      if (params->Find(p.Name) == nullptr) std::abort();
  return 0;
}
