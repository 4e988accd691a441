#include "ovAsyncSession.h"

#include <stdexcept>

#include "acuStrings.h"
#include "ovAsyncLink.h"
#include "utuSysUtils.h"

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

  void CheckOpened() const {
    if (!Opened) throw std::runtime_error("Session is not opened.");
  }
  void ReleaseLink() {
    Opened = false;
    Link.reset();
  }
  // The link's answer, which every exchange relies on getting.
  asio::awaitable<std::unique_ptr<mxMessage>> Exchange(const mxMessage& request) {
    std::unique_ptr<mxMessage> answer = co_await Link->Execute(request);
    if (!answer) throw std::runtime_error("No answer received from the server.");
    co_return answer;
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
  if (s.Opened) co_await Close();
  // Close leaves the connection of a session that did not log in; it is replaced now.
  if (s.Link) s.ReleaseLink();

  std::string provider;
  if (!GetConnectionParam(connectionString, "provider", provider, false)) provider = "tcp/ip";
  // The login keys are checked before any connection is tried.
  if (login) detail::MakeLoginRequest(connectionString);
  if (SameTextAscii(provider, "tcp/ip")) {
    s.Link = detail::MakeAsyncTcpLink(s.Executor);
  } else if (SameTextAscii(provider, "http")) {
    s.Link = detail::MakeAsyncHttpLink(s.Executor);
  } else {
    // The text of the link registry for a provider it does not know.
    throw std::out_of_range("List index out of bounds (-1)");
  }
  try {
    co_await s.Link->Open(connectionString);
  } catch (...) {
    s.ReleaseLink();
    throw;
  }
  s.Opened = true;
  s.ConnectionString = std::move(connectionString);
  if (login) co_await Login();
}

asio::awaitable<void> AsyncSession::Login() {
  Impl& s = *impl_;
  s.CheckOpened();
  try {
    std::unique_ptr<mxMessage> request = detail::MakeLoginRequest(s.ConnectionString);
    std::unique_ptr<mxMessage> answer = co_await s.Exchange(*request);
    ovSession::CheckAnswer(*answer);
    s.Context = answer->Root().Field("UCID").AsInteger();
  } catch (...) {
    s.ReleaseLink();
    throw;
  }
}

asio::awaitable<std::unique_ptr<mxMessage>> AsyncSession::Execute(const mxMessage& request,
                                                                  bool check) {
  impl_->CheckOpened();
  // The link is awaited directly: one coroutine frame less on the hot path.
  std::unique_ptr<mxMessage> answer = co_await impl_->Link->Execute(request);
  if (!answer) throw std::runtime_error("No answer received from the server.");
  if (check) ovSession::CheckAnswer(*answer);
  co_return answer;
}

asio::awaitable<int32_t> AsyncSession::FindUseCase(std::string useCaseCode) {
  impl_->CheckOpened();
  std::unique_ptr<mxMessage> request = detail::MakeLookupRequest(impl_->Context, useCaseCode);
  std::unique_ptr<mxMessage> answer = co_await impl_->Exchange(*request);
  ovSession::CheckAnswer(*answer);
  co_return answer->Root().Field("UCID").AsInteger();
}

asio::awaitable<void> AsyncSession::EndUseCase(int32_t useCaseId) {
  impl_->CheckOpened();
  std::unique_ptr<mxMessage> request = detail::MakeEndRequest(useCaseId);
  std::unique_ptr<mxMessage> answer = co_await impl_->Exchange(*request);
  ovSession::CheckAnswer(*answer);
}

asio::awaitable<void> AsyncSession::Logout() {
  Impl& s = *impl_;
  if (!s.Opened || s.Context == 0) co_return;
  std::unique_ptr<mxMessage> request = detail::MakeEndRequest(s.Context);
  std::unique_ptr<mxMessage> answer = co_await s.Link->Execute(*request);
  if (!answer) throw std::runtime_error("No answer received from the server.");
  ovSession::CheckAnswer(*answer);
  s.Context = 0;
}

asio::awaitable<void> AsyncSession::Close() {
  Impl& s = *impl_;
  if (!s.Opened || s.Context == 0) co_return;
  std::unique_ptr<mxMessage> request = detail::MakeEndRequest(s.Context);
  std::unique_ptr<mxMessage> answer;
  try {
    answer = co_await s.Link->Execute(*request);
  } catch (...) {
    s.ReleaseLink();
    throw;
  }
  s.ReleaseLink();
  if (!answer) throw std::runtime_error("No answer received from the server.");
  ovSession::CheckAnswer(*answer);
}

void AsyncSession::Cancel() {
  if (!impl_->Link) return;
  impl_->Link->Cancel();
  impl_->Opened = false;
}

bool AsyncSession::Opened() const {
  return impl_->Opened;
}

int32_t AsyncSession::Context() const {
  return impl_->Context;
}

}  // namespace ovnet
