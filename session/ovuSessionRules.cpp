/*
 * Builds a session's requests and checks its answers without touching a link, so that different
 * kinds of session can share the same rules. The connection string is read into LoginKeys, these
 * fill the login request, and CheckedUcid takes from the answer the identifier that later lookup
 * and end requests carry.
 */
#include "ovuSessionRules.h"

#include <stdexcept>
#include <string>

#include "ovuSession.h"
#include "utuSysUtils.h"

namespace ovnet::detail {

namespace {

constexpr int32_t kLoginCode = 5;
constexpr int32_t kLookupCode = 11;
constexpr int32_t kEndCode = 4;  // end of a use case, and logout

// The value of a connection-string key, or fallback when the key is absent.
std::string ParamOr(std::string_view connectionString, std::string_view key,
                    std::string_view fallback) {
  std::string value;
  if (!GetConnectionParam(connectionString, key, value, false)) return std::string(fallback);
  return value;
}

// The value of a key that must be present, else a plain error with message.
std::string RequiredParam(std::string_view connectionString, std::string_view key,
                          const char* message) {
  std::string value;
  if (!GetConnectionParam(connectionString, key, value, false)) {
    throw std::runtime_error(message);
  }
  return value;
}

}  // namespace

LoginKeys ReadLoginKeys(std::string_view connectionString) {
  LoginKeys keys;
  // Read in this order, so when both required keys are absent the error names the system code.
  keys.SystemCode = RequiredParam(connectionString, "systemcode", "System code was not specified.");
  keys.UserName = RequiredParam(connectionString, "username", "User name was not specified.");
  keys.Password = ParamOr(connectionString, "password", "");
  keys.AuditContext = ParamOr(connectionString, "auditcontext", "");
  keys.ClientVersion = ParamOr(connectionString, "clientversion", "");
  keys.Channel = ParamOr(connectionString, "channel", "");
  return keys;
}

OpenPlan PlanOpen(std::string_view connectionString, bool login) {
  OpenPlan plan;
  plan.Provider = ParamOr(connectionString, "provider", "tcp/ip");
  plan.Login = login;
  // Without login the keys stay empty and a string lacking them is accepted.
  if (login) plan.Keys = ReadLoginKeys(connectionString);
  return plan;
}

std::unique_ptr<mxMessage> MakeLoginRequest(const LoginKeys& keys) {
  // The context is 0 because no UCID exists before the login is answered. Optional keys that were
  // absent are still sent, as empty fields.
  auto request = mxRequestMessage::Create(kLoginCode, 0, 0);
  utField& root = request->Root();
  root.AddField("SYSTEM_CODE").SetAsText(keys.SystemCode);
  root.AddField("LOGIN").SetAsText(keys.UserName);
  root.AddField("PASSWORD").SetAsText(keys.Password);
  root.AddField("AUDIT_CONTEXT").SetAsText(keys.AuditContext);
  root.AddField("CLIENT_VERSION").SetAsText(keys.ClientVersion);
  root.AddField("CHANNEL").SetAsText(keys.Channel);
  return request;
}

std::unique_ptr<mxMessage> MakeLookupRequest(int32_t context, std::string_view code) {
  auto request = mxRequestMessage::Create(kLookupCode, context, 0);
  // The same code goes out under both names.
  request->Root().AddField("USECASEID").SetAsText(code);
  request->Root().AddField("GUIID").SetAsText(code);
  return request;
}

std::unique_ptr<mxMessage> MakeEndRequest(int32_t context) {
  return mxRequestMessage::Create(kEndCode, context, 0);
}

void RequireOpened(bool opened) {
  if (!opened) throw std::runtime_error("Session is not opened.");
}

std::unique_ptr<mxMessage> RequireAnswer(std::unique_ptr<mxMessage> answer) {
  if (!answer) throw std::runtime_error("No answer received from the server.");
  return answer;
}

int32_t CheckedUcid(const mxMessage& answer) {
  // Checked first, so a server error surfaces as ucException and not as a failed lookup of UCID.
  ovSession::CheckAnswer(answer);
  return answer.Root().Field("UCID").AsInteger();
}

void FinishLogout(std::unique_ptr<mxMessage> answer) {
  // The pointer RequireAnswer returns lives until the statement ends, so the reference holds
  // throughout the check.
  ovSession::CheckAnswer(*RequireAnswer(std::move(answer)));
}

}  // namespace ovnet::detail
