/*
 * Runs a blocking conversation with the server over one link that the session owns. Open plans the
 * connection, creates the link and may log in; LogIn keeps the answer's UCID in context_, which
 * lookups send along and a logout ends. Requests and their rules come from detail, while the code
 * here sends them and decides when the link is released. Error answers become ucException in
 * CheckAnswer.
 */
#include "ovuSession.h"

#include <stdexcept>
#include <string>

#include "ovuSessionRules.h"
#include "utuLinksManager.h"

namespace ovnet {

namespace {

std::unique_ptr<mxMessage> Exchange(utLinkBasic& link, const mxMessage& request) {
  return detail::RequireAnswer(link.Execute(request));
}

}  // namespace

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

  // Planned first, so a missing login key raises before a link exists.
  const detail::OpenPlan plan = detail::PlanOpen(connectionString, login);
  utLinkClass linkClass = GetLinkClass(plan.Provider);
  std::unique_ptr<utLinkBasic> link = linkClass();
  if (!link)
    throw std::runtime_error("No link of provider " + plan.Provider + " could be created.");
  link->Open(connectionString);
  // Stored only after link->Open succeeds; if that throws, the local pointer frees the link and
  // the session stays closed.
  link_ = std::move(link);
  opened_ = true;
  connectionString_ = connectionString;
  if (plan.Login) LogIn(plan.Keys);
}

void ovSession::Login() {
  detail::RequireOpened(opened_);
  detail::LoginKeys keys;
  try {
    keys = detail::ReadLoginKeys(connectionString_);
  } catch (...) {
    ReleaseLink();
    throw;
  }
  LogIn(keys);
}

void ovSession::LogIn(const detail::LoginKeys& keys) {
  try {
    std::unique_ptr<mxMessage> request = detail::MakeLoginRequest(keys);
    context_ = detail::CheckedUcid(*Exchange(*link_, *request));
  } catch (...) {
    ReleaseLink();
    throw;
  }
}

std::unique_ptr<mxMessage> ovSession::Execute(const mxMessage& request, bool check) {
  detail::RequireOpened(opened_);
  std::unique_ptr<mxMessage> answer = Exchange(*link_, request);
  if (check) CheckAnswer(*answer);
  return answer;
}

int32_t ovSession::FindUseCase(std::string_view useCaseCode) {
  detail::RequireOpened(opened_);
  auto request = detail::MakeLookupRequest(context_, useCaseCode);
  return detail::CheckedUcid(*Exchange(*link_, *request));
}

void ovSession::EndUseCase(int32_t useCaseId) {
  detail::RequireOpened(opened_);
  auto request = detail::MakeEndRequest(useCaseId);
  CheckAnswer(*Exchange(*link_, *request));
}

void ovSession::Logout() {
  if (!detail::LogoutDue(opened_, context_)) return;
  auto request = detail::MakeEndRequest(context_);
  CheckAnswer(*Exchange(*link_, *request));
  // Reached only when the answer passes, so a refused logout can be tried again.
  context_ = 0;
}

void ovSession::Close() {
  if (!detail::LogoutDue(opened_, context_)) return;
  auto request = detail::MakeEndRequest(context_);
  std::unique_ptr<mxMessage> answer;
  try {
    // Calls the link directly and not through Exchange, which would throw on a missing answer
    // before the link is released. FinishLogout makes that check afterwards.
    answer = link_->Execute(*request);
  } catch (...) {
    ReleaseLink();
    throw;
  }
  ReleaseLink();
  detail::FinishLogout(std::move(answer));
}

void ovSession::CheckAnswer(const mxMessage& answer) {
  if (answer.Code != 1 && answer.Code != 2) return;
  const utField& root = answer.Root();
  std::string message;
  const utField* detail = answer.Code == 2 ? root.FindField("DETAIL") : nullptr;
  if (detail != nullptr) {
    message = root.Field("MESSAGE").AsText();
    message += "\r\n";
    // A MESSAGE of Failed with one detail line Bad date becomes "Failed\r\n=> Bad date\r\n";
    // children under other names are skipped.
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
