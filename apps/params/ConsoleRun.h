#pragma once
// What both console programs share around their run: start-up, printing a message as XML,
// reporting the error that ended the run, and the result line.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "utuMessage.h"

namespace ovnet {

// The run of a console program: its path and argv[1..]; answers the exit code, never raises.
using ConsoleRun = int (*)(std::string_view programPath, const std::vector<std::string>& args);

// The whole program: start-up (configuration file, then the "tcp/ip" link), then run. A
// start-up failure prints its message and answers 6.
int ConsoleMain(int argc, char** argv, ConsoleRun run);

// Print the heading line, then the message's Root as indented XML without declaration.
void PrintMessageXml(std::string_view heading, const mxMessage& message);

// Print the error that ended a run: "RETORNO:" and the message for a server error, which
// also sets the exit code (its ErrorCode, or 4 when that is 0); the message alone otherwise.
void ReportRunError(const std::exception_ptr& error, int& exitCode);

// "Codigo do resultado do processamento: " and the exit code.
std::string ResultLine(int exitCode);

}  // namespace ovnet
