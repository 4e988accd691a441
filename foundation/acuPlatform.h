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

// Where a program finds a file it reads by name (its settings or configuration file): the
// path beside the program when a file is there, else $XDG_CONFIG_HOME/ovnet/<name> (an unset,
// empty or relative XDG_CONFIG_HOME means ~/.config), else /etc/ovnet/<name>, the first that
// exists; besideProgram itself when none does. Installed programs sit where users do not
// write, so their files live in the other two places.
OVNET_API std::string FindProgramFile(const std::string& besideProgram);

namespace detail {
// Move the system-wide directory (/etc/ovnet) elsewhere: for test programs only, so that tests
// never write to /etc. Call before anything reads a program file.
OVNET_API void SetSystemConfigDir(std::string dir);
}  // namespace detail

// Whether a regular file exists at path.
OVNET_API bool FileExists(const std::string& path);
// The whole file as bytes; raises std::runtime_error "Cannot open file \"<path>\". <reason>"
// when it cannot be opened or read.
OVNET_API std::string ReadFileBytes(const std::string& path);

// Block the calling thread for that many whole seconds (nothing for 0 or less).
OVNET_API void SleepSeconds(int seconds);

}  // namespace ovnet
