#pragma once
// The ovnetsend run: send one request to a use case that is already running, addressed by
// its identifier, without logging in; print the request and the answer and answer the exit
// code. Single-threaded; everything is printed to standard output.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ParameterList.h"

namespace ovnet {

// The settings of one ovnetsend run.
struct SendSettings {
  std::string ServerName;
  std::string PortNumber;
  int32_t UseCaseId = 0;
  int32_t Extra = 0;
  int32_t ServiceCode = 0;
  std::string SignalName;
};

// The keys ovnetsend reads itself; they never become request fields.
inline constexpr std::array<std::string_view, 5> kSendReservedKeys = {"SVR", "PT", "UCID", "SND",
                                                                      "SVC"};

// Check the parameters in their fixed order; raises std::runtime_error with the message of
// the first one missing or invalid.
SendSettings ReadSendSettings(const ParameterList& params);

// The line printed when the program gets no arguments.
std::string SendUsageLine(std::string_view programFileName);

// The connection string of a run (no system code, no user name); values quoted where needed
// so that the link reads them back unchanged.
std::string SendConnectionString(const SendSettings& settings);

// The text of ovnetsend --help.
std::string SendHelp();

// Run the program with its path and its arguments (argv[1..] as the platform gave them);
// prints every line of the run and answers the exit code. Never raises.
int RunOvnetSend(std::string_view programPath, const std::vector<std::string>& args);

}  // namespace ovnet
