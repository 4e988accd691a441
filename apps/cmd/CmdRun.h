#pragma once
// The ovnetcmd run: log in, look the use case up, send one request built from the
// parameters, print the request and the answer, end the use case, log out, and answer the
// exit code. Single-threaded; everything is printed to standard output.

#include <string>
#include <string_view>
#include <vector>

#include "RunSettings.h"

namespace ovnet {

// The connection string of a run; every value is quoted where needed so that the session
// and the link read it back unchanged.
std::string CmdConnectionString(const RunSettings& settings);

// The text of ovnetcmd --help.
std::string CmdHelp();

// Run the program with its path and its arguments (argv[1..] as the platform gave them);
// prints every line of the run and answers the exit code. Never raises.
int RunOvnetCmd(std::string_view programPath, const std::vector<std::string>& args);

}  // namespace ovnet
