/*
 * Builds the texts behind a program's information switches and answers those switches.
 * AnswerInfoSwitch gives 0 once it has printed, which tells the caller to end there.
 */
#include "ProgramInfo.h"

#include <cstdio>

#include "ovnetVersion.h"

namespace ovnet {

std::string VersionLine(std::string_view programName) {
  return std::string(programName) + " " + OVNET_VERSION;
}

std::string ConsoleHelpTail(std::string_view programName) {
  const std::string name(programName);
  return "Settings: section [Default] of " + name + ".ini; configuration: " + name +
         ".config.\n"
         "Each is read from beside the program, else from $XDG_CONFIG_HOME/ovnet/\n"
         "(~/.config/ovnet/ when that is unset), else from /etc/ovnet/.\n"
         "Exit status: 0 when answered; the server's error code (4 when it gave none); 6 for\n"
         "a missing parameter, a connection, file or XML error.\n";
}

std::optional<int> AnswerInfoSwitch(int argc, char** argv, std::string_view programName,
                                    std::string_view help) {
  // argc counts the program name too, so 2 means one argument. "--help" beside another argument is
  // left to the program.
  if (argc != 2) return std::nullopt;
  const std::string_view arg = argv[1];
  if (arg == "--help") {
    // Written by size, since a string_view need not end in a null character.
    std::fwrite(help.data(), 1, help.size(), stdout);
  } else if (arg == "--version") {
    std::puts(VersionLine(programName).c_str());
  } else {
    return std::nullopt;
  }
  return 0;
}

}  // namespace ovnet
