#include "ovuSession.h"

#include <stdexcept>
#include <string>

#include "utuLinksManager.h"
#include "utuSysUtils.h"

namespace ovnet {

namespace {

constexpr int32_t kLoginCode = 5;
constexpr int32_t kLookupCode = 11;
constexpr int32_t kEndCode = 4;  // end of a use case, and logout

[[noreturn]] void RaiseNotOpened() {
  throw std::runtime_error("Session is not opened.");
}

// The link's answer, which every exchange relies on getting.
std::unique_ptr<mxMessage> Exchange(utLinkBasic& link, const mxMessage& request) {
  std::unique_ptr<mxMessage> answer = link.Execute(request);
  if (!answer) throw std::runtime_error("No answer received from the server.");
  return answer;
}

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

namespace detail {

std::unique_ptr<mxMessage> MakeLoginRequest(std::string_view connectionString) {
  std::string systemCode =
      RequiredParam(connectionString, "systemcode", "System code was not specified.");
  std::string userName =
      RequiredParam(connectionString, "username", "User name was not specified.");
  auto request = mxRequestMessage::Create(kLoginCode, 0, 0);
  utField& root = request->Root();
  root.AddField("SYSTEM_CODE").SetAsText(systemCode);
  root.AddField("LOGIN").SetAsText(userName);
  root.AddField("PASSWORD").SetAsText(ParamOr(connectionString, "password", ""));
  root.AddField("AUDIT_CONTEXT").SetAsText(ParamOr(connectionString, "auditcontext", ""));
  root.AddField("CLIENT_VERSION").SetAsText(ParamOr(connectionString, "clientversion", ""));
  root.AddField("CHANNEL").SetAsText(ParamOr(connectionString, "channel", ""));
  return request;
}

std::unique_ptr<mxMessage> MakeLookupRequest(int32_t context, std::string_view code) {
  auto request = mxRequestMessage::Create(kLookupCode, context, 0);
  request->Root().AddField("USECASEID").SetAsText(code);
  request->Root().AddField("GUIID").SetAsText(code);
  return request;
}

std::unique_ptr<mxMessage> MakeEndRequest(int32_t context) {
  return mxRequestMessage::Create(kEndCode, context, 0);
}

}  // namespace detail

ovSession::~ovSession() {
  if (opened_ || link_) ReleaseLink();
}

std::unique_ptr<ovSession> ovSession::Create(std::string_view connectionString, bool login) {
  auto session = std::make_unique<ovSession>();
  session->Open(connectionString, login);
  return session;
}

void ovSession::Open(std::string_view connectionString, bool login) {
  if (opened_) Close();
  // Close leaves the link of a session that did not log in; it is replaced now.
  if (link_) ReleaseLink();

  std::string provider = ParamOr(connectionString, "provider", "tcp/ip");
  // The login keys are checked before any connection is tried.
  std::unique_ptr<mxMessage> loginRequest;
  if (login) loginRequest = detail::MakeLoginRequest(connectionString);

  utLinkClass linkClass = GetLinkClass(provider);
  std::unique_ptr<utLinkBasic> link = linkClass();
  if (!link) throw std::runtime_error("No link of provider " + provider + " could be created.");
  link->Open(connectionString);
  link_ = std::move(link);
  opened_ = true;

  if (!login) return;
  try {
    std::unique_ptr<mxMessage> answer = Exchange(*link_, *loginRequest);
    CheckAnswer(*answer);
    context_ = answer->Root().Field("UCID").AsInteger();
  } catch (...) {
    ReleaseLink();
    throw;
  }
}

std::unique_ptr<mxMessage> ovSession::Execute(const mxMessage& request, bool check) {
  if (!opened_) RaiseNotOpened();
  std::unique_ptr<mxMessage> answer = Exchange(*link_, request);
  if (check) CheckAnswer(*answer);
  return answer;
}

int32_t ovSession::FindUseCase(std::string_view useCaseCode) {
  if (!opened_) RaiseNotOpened();
  auto request = detail::MakeLookupRequest(context_, useCaseCode);
  std::unique_ptr<mxMessage> answer = Exchange(*link_, *request);
  CheckAnswer(*answer);
  return answer->Root().Field("UCID").AsInteger();
}

void ovSession::EndUseCase(int32_t useCaseId) {
  if (!opened_) RaiseNotOpened();
  auto request = detail::MakeEndRequest(useCaseId);
  std::unique_ptr<mxMessage> answer = Exchange(*link_, *request);
  CheckAnswer(*answer);
}

void ovSession::Close() {
  if (!opened_ || context_ == 0) return;
  auto request = detail::MakeEndRequest(context_);
  std::unique_ptr<mxMessage> answer;
  try {
    answer = link_->Execute(*request);
  } catch (...) {
    ReleaseLink();
    throw;
  }
  ReleaseLink();
  if (!answer) throw std::runtime_error("No answer received from the server.");
  CheckAnswer(*answer);
}

void ovSession::CheckAnswer(const mxMessage& answer) {
  if (answer.Code != 1 && answer.Code != 2) return;
  const utField& root = answer.Root();
  std::string message;
  const utField* detail = answer.Code == 2 ? root.FindField("DETAIL") : nullptr;
  if (detail != nullptr) {
    message = root.Field("MESSAGE").AsText();
    message += "\r\n";
    for (const utField& line : detail->Children()) {
      if (line.Name() != "MESSAGE") continue;
      message += "=> ";
      line.AppendText(message);
      message += "\r\n";
    }
  } else {
    message = root.Field("MESSAGE").AsText();
  }
  int32_t errorCode = root.HasField("CODE") ? root.Field("CODE").AsInteger() : 0;
  throw ucException(message, errorCode);
}

void ovSession::ReleaseLink() {
  opened_ = false;
  link_.reset();
}

}  // namespace ovnet
