#pragma once
// The rules of a session, without I/O, shared by ovSession and AsyncSession: the requests it
// builds, the texts it raises and the order of its steps. Each session's I/O is a few lines
// around these. Not installed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "acuExport.h"
#include "utuMessage.h"

namespace ovnet::detail {

// The login keys of a connection string.
struct LoginKeys {
  std::string SystemCode, UserName, Password, AuditContext, ClientVersion, Channel;
};

// The first step of Open, before any link exists: the provider ("tcp/ip" when absent) and,
// with login, the login keys, which raise "System code was not specified." or "User name was
// not specified." when a required one is absent. Draws no Sequence: the login request is
// built only once the link is open.
struct OpenPlan {
  std::string Provider;
  bool Login = false;
  LoginKeys Keys;  // read when Login
};
OVNET_API OpenPlan PlanOpen(std::string_view connectionString, bool login);

// The login keys alone, raising as PlanOpen does.
OVNET_API LoginKeys ReadLoginKeys(std::string_view connectionString);

// The session's requests (each draws the next Sequence).
OVNET_API std::unique_ptr<mxMessage> MakeLoginRequest(const LoginKeys& keys);
OVNET_API std::unique_ptr<mxMessage> MakeLookupRequest(int32_t context, std::string_view code);
// The end of a use case, and with the session's context the logout.
OVNET_API std::unique_ptr<mxMessage> MakeEndRequest(int32_t context);

// Raise "Session is not opened." unless opened.
OVNET_API void RequireOpened(bool opened);
// The link's answer, which every exchange relies on getting: raises "No answer received from
// the server." for none.
OVNET_API std::unique_ptr<mxMessage> RequireAnswer(std::unique_ptr<mxMessage> answer);
// The UCID of a login or lookup answer, after CheckAnswer.
OVNET_API int32_t CheckedUcid(const mxMessage& answer);

// Close logs out only a session that is open and logged in. The link is released as soon as
// the logout exchange ends, whether it succeeded or failed; then FinishLogout checks the
// answer, if one came.
inline bool LogoutDue(bool opened, int32_t context) {
  return opened && context != 0;
}
OVNET_API void FinishLogout(std::unique_ptr<mxMessage> answer);

}  // namespace ovnet::detail
