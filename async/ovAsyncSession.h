#pragma once
// An asynchronous session with the application server on Boost.Asio and C++20 coroutines:
// the operations of ovSession as awaitables, over the TCP link's frames ("tcp/ip") or the
// HTTP tunnel ("http"), with the same frames, answers and error texts as ovSession over the
// matching link.
//
// A session belongs to one executor (one io_context, usually run by one thread); one
// thread can carry thousands of sessions, and several threads may each run their own. Its
// operations run one at a time: await each before starting the next. Every member function,
// Cancel included, must be called on the thread running the session's io_context. A session
// holds its connection (a socket, for the tunnel one kept-alive HTTP connection) and small
// buffers; destruction closes the connection without sending anything.
//
// TimeOut in the connection string bounds connecting and waiting for the answer as the
// blocking links do: the answer's head must arrive within one TimeOut after the request is
// written, and its body must keep coming at 1,024 bytes or more per TimeOut. On expiry the
// connection is closed and the operation raises "Synapse TCP/IP Socket error 10060:
// Connection timed out" over TCP; the tunnel gives an error answer "Connection timed out".

// Asio 1.18's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "acuExport.h"
#include "ovuSession.h"
#include "utuMessage.h"

namespace ovnet {

class OVNET_API AsyncSession {
 public:
  using executor_type = boost::asio::any_io_executor;

  // A closed session whose operations run on executor.
  explicit AsyncSession(executor_type executor);
  // Closes the connection without sending anything (no logout).
  ~AsyncSession();
  AsyncSession(const AsyncSession&) = delete;
  AsyncSession& operator=(const AsyncSession&) = delete;

  executor_type get_executor() const;

  // Connect with the connection string's provider ("tcp/ip" by default, or "http"); with
  // login, also log in (the login keys are checked before connecting). Raises what ovSession
  // raises: "List index out of bounds (-1)" (std::out_of_range) for another provider, the
  // link's Open messages, the connection failure, a refused login as ucException.
  boost::asio::awaitable<void> Open(std::string connectionString, bool login = false);
  // Log in with the keys of the connection string given to Open (SystemCode, UserName,
  // Password, AuditContext, ClientVersion, Channel); Context() becomes the answer's UCID. A
  // failed login releases the connection, as ovSession does.
  boost::asio::awaitable<void> Login();
  // Send a request and answer its answer (checked with ovSession::CheckAnswer when check).
  // The request must stay alive until the operation ends.
  boost::asio::awaitable<std::unique_ptr<mxMessage>> Execute(const mxMessage& request, bool check);
  // Look a use case up by its code; answers the use case's identifier.
  boost::asio::awaitable<int32_t> FindUseCase(std::string useCaseCode);
  // End the use case with that identifier.
  boost::asio::awaitable<void> EndUseCase(int32_t useCaseId);
  // Log out when logged in (the connection stays open, Context() becomes 0); nothing
  // otherwise.
  boost::asio::awaitable<void> Logout();
  // As ovSession::Close: log out when logged in and release the connection (also when the
  // logout fails, which then raises); without a login nothing is sent and it stays open.
  boost::asio::awaitable<void> Close();
  // Close the connection now: a pending operation ends with "Operation canceled" and the
  // session is no longer opened. Nothing when closed.
  void Cancel();

  bool Opened() const;
  int32_t Context() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovnet
