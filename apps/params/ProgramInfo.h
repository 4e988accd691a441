#pragma once
// --help and --version, answered before a program's own start-up (no configuration file is
// read, no link registered). Every program of ours calls AnswerInfoSwitch at the top of main,
// the monitor too (before its window toolkit starts), so all of them behave alike.

#include <optional>
#include <string>
#include <string_view>

namespace ovnet {

// "<name> <version>", the version being the project's.
std::string VersionLine(std::string_view programName);

// The last lines of a console program's --help: where it finds its settings and
// configuration files, and its exit status.
std::string ConsoleHelpTail(std::string_view programName);

// When the only argument is "--help" or "--version": print help (which ends with a line
// break) or VersionLine(programName) to standard output and answer the exit code 0.
// Otherwise nullopt: the program goes on as it would without this function.
std::optional<int> AnswerInfoSwitch(int argc, char** argv, std::string_view programName,
                                    std::string_view help);

}  // namespace ovnet
