#pragma once
// Platform helpers: the running program's path, whole-file reading, blocking waits.

#include <string>
#include <string_view>

#include "acuExport.h"

namespace ovnet {

// Remember argv[0] as the fall-back for ProgramPath (call at the top of main).
OVNET_API void SetProgramArgv0(const char* argv0);
// Full path of the running program file (/proc/self/exe, else argv[0]).
OVNET_API std::string ProgramPath();
// Directory part of a path, with a trailing "/" (empty when there is none).
OVNET_API std::string ExtractFilePath(std::string_view path);
// File-name part of a path (after the last "/").
OVNET_API std::string ExtractFileName(std::string_view path);

// Whether a regular file exists at path.
OVNET_API bool FileExists(const std::string& path);
// The whole file as bytes; raises std::runtime_error "Cannot open file \"<path>\". <reason>"
// when it cannot be opened or read.
OVNET_API std::string ReadFileBytes(const std::string& path);

// Block the calling thread for that many whole seconds (nothing for 0 or less).
OVNET_API void SleepSeconds(int seconds);

}  // namespace ovnet
