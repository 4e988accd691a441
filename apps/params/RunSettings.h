#pragma once
// The settings of one ovnetcmd run, checked and taken from its parameters.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ParameterList.h"

namespace ovnet {

// What ovnetcmd takes from its parameters.
struct RunSettings {
  std::string Channel, ServerName, PortNumber, SystemCode, UserName, Password, AuditContext;
  bool CaseSensitiveNames = false;
  int32_t DelayBefore = 0, DelayAfter = 0, UseCaseCode = 0, ServiceCode = 0;
  std::string SignalName;
};

// The checked settings; the first missing or invalid parameter raises std::runtime_error
// with its message (SVR, PT, S, U, UC, SVC, in that order).
RunSettings ReadRunSettings(const ParameterList& params);

// The line printed when ovnetcmd gets no arguments.
std::string UsageLine(std::string_view programFileName);

// The keys ovnetcmd uses itself; they never become request fields.
inline constexpr std::array<std::string_view, 12> kCmdReservedKeys = {
    "CHN", "SVR", "PT", "S", "U", "P", "UC", "SVC", "DLA", "DLD", "AC", "CS"};

}  // namespace ovnet
