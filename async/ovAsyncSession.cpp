/*
 * Runs session operations as coroutines that build a request, pass it to one AsyncLink and check
 * what comes back. Impl holds the state they share: Opened tells whether exchanges may start, and
 * Context is the identifier a login answered. Open comes first, since exchanges are refused until
 * it has succeeded. A failed connect or login drops the link, while a failed Execute, FindUseCase
 * or EndUseCase leaves it in place.
 */
#include "ovAsyncSession.h"

#include <stdexcept>

#include "ovAsyncLink.h"
#include "ovuSessionRules.h"

namespace ovnet {

namespace asio = boost::asio;

struct AsyncSession::Impl {
  explicit Impl(executor_type executor) : Executor(std::move(executor)) {}

  executor_type Executor;
  // Kept after Cancel until the next Open or destruction: the canceled operation may still
  // be inside it.
  std::unique_ptr<detail::AsyncLink> Link;
  std::string ConnectionString;
  bool Opened = false;
  int32_t Context = 0;

  void ReleaseLink() {
    Opened = false;
    Link.reset();
  }
  // The link's answer, which every exchange relies on getting.
  asio::awaitable<std::unique_ptr<mxMessage>> Exchange(const mxMessage& request) {
    co_return detail::RequireAnswer(co_await Link->Execute(request));
  }
  // Log in with keys; a failure releases the link.
  asio::awaitable<void> LogIn(const detail::LoginKeys& keys) {
    try {
      std::unique_ptr<mxMessage> request = detail::MakeLoginRequest(keys);
      Context = detail::CheckedUcid(*co_await Exchange(*request));
    } catch (...) {
      ReleaseLink();
      throw;
    }
  }
};

AsyncSession::AsyncSession(executor_type executor)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}

AsyncSession::~AsyncSession() = default;

AsyncSession::executor_type AsyncSession::get_executor() const {
  return impl_->Executor;
}

asio::awaitable<void> AsyncSession::Open(std::string connectionString, bool login) {
  Impl& s = *impl_;
  // Close may have to log out, and if that fails its error ends this Open before a new connection
  // is tried; the old link is released by then.
  if (s.Opened) co_await Close();
  // Close leaves the connection of a session that did not log in; it is replaced now.
  if (s.Link) s.ReleaseLink();

  const detail::OpenPlan plan = detail::PlanOpen(connectionString, login);
  s.Link = detail::MakeAsyncLink(plan.Provider, s.Executor);
  try {
    co_await s.Link->Open(connectionString);
  } catch (...) {
    s.ReleaseLink();
    throw;
  }
  // Set before the login, whose failure clears it again through ReleaseLink.
  s.Opened = true;
  s.ConnectionString = std::move(connectionString);
  if (plan.Login) co_await s.LogIn(plan.Keys);
}

asio::awaitable<void> AsyncSession::Login() {
  Impl& s = *impl_;
  detail::RequireOpened(s.Opened);
  detail::LoginKeys keys;
  try {
    keys = detail::ReadLoginKeys(s.ConnectionString);
  } catch (...) {
    // Unusable keys cost the connection although nothing was sent: Open is needed before another
    // Login.
    s.ReleaseLink();
    throw;
  }
  co_await s.LogIn(keys);
}

asio::awaitable<std::unique_ptr<mxMessage>> AsyncSession::Execute(const mxMessage& request,
                                                                  bool check) {
  detail::RequireOpened(impl_->Opened);
  // The link is awaited directly: one coroutine frame less on the hot path.
  std::unique_ptr<mxMessage> answer = detail::RequireAnswer(co_await impl_->Link->Execute(request));
  if (check) ovSession::CheckAnswer(*answer);
  co_return answer;
}

asio::awaitable<int32_t> AsyncSession::FindUseCase(std::string useCaseCode) {
  detail::RequireOpened(impl_->Opened);
  std::unique_ptr<mxMessage> request = detail::MakeLookupRequest(impl_->Context, useCaseCode);
  co_return detail::CheckedUcid(*co_await impl_->Exchange(*request));
}

asio::awaitable<void> AsyncSession::EndUseCase(int32_t useCaseId) {
  detail::RequireOpened(impl_->Opened);
  std::unique_ptr<mxMessage> request = detail::MakeEndRequest(useCaseId);
  ovSession::CheckAnswer(*co_await impl_->Exchange(*request));
}

asio::awaitable<void> AsyncSession::Logout() {
  Impl& s = *impl_;
  if (!detail::LogoutDue(s.Opened, s.Context)) co_return;
  std::unique_ptr<mxMessage> request = detail::MakeEndRequest(s.Context);
  ovSession::CheckAnswer(*co_await s.Exchange(*request));
  // Reached only when the answer passed the check, so a refused logout keeps Context and can be
  // tried again.
  s.Context = 0;
}

asio::awaitable<void> AsyncSession::Close() {
  Impl& s = *impl_;
  if (!detail::LogoutDue(s.Opened, s.Context)) co_return;
  std::unique_ptr<mxMessage> request = detail::MakeEndRequest(s.Context);
  std::unique_ptr<mxMessage> answer;
  try {
    answer = co_await s.Link->Execute(*request);
  } catch (...) {
    s.ReleaseLink();
    throw;
  }
  // Released before FinishLogout, which may raise: the connection goes even when the server
  // refuses the logout.
  s.ReleaseLink();
  detail::FinishLogout(std::move(answer));
}

void AsyncSession::Cancel() {
  if (!impl_->Link) return;
  impl_->Link->Cancel();
  // Link stays, since a pending operation has yet to resume inside it; later exchanges are refused
  // because Opened is false.
  impl_->Opened = false;
}

bool AsyncSession::Opened() const {
  return impl_->Opened;
}

int32_t AsyncSession::Context() const {
  return impl_->Context;
}

}  // namespace ovnet
