// Connection-string values shared by the asynchronous transports.

#include "ovAsyncLink.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "utuLink.h"
#include "utuLinkHTTP.h"
#include "utuLinkSock.h"
#include "utuLinksManager.h"
#include "utuResolve.h"

namespace ovnet::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// resolver belongs to the caller so that onExpire, or a cancel from outside, can reach a lookup in
// progress. It is emptied as soon as the lookup ends, whether or not it succeeded.
asio::awaitable<error_code> ConnectSocket(tcp::socket& socket,
                                          std::optional<tcp::resolver>& resolver,
                                          const std::string& host, const std::string& port,
                                          Deadline& deadline, int32_t timeout,
                                          const std::function<void()>& onExpire) {
  error_code ec;
  tcp::resolver::results_type endpoints;
  if (std::optional<tcp::resolver::results_type> numeric = NumericEndpoints(host, port)) {
    // No resolver thread for a numeric address.
    endpoints = *std::move(numeric);
  } else {
    resolver.emplace(socket.get_executor());
    deadline.Start(timeout, onExpire);
    endpoints =
        co_await resolver->async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    deadline.Stop();
    resolver.reset();
    if (ec) co_return ec;
  }
  // A second full window, shared by the addresses tried: with a timeout of 5000 a host name may
  // take nearly 10000 ms in all, a numeric address 5000.
  deadline.Start(timeout, onExpire);
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  deadline.Stop();
  // A socket that refuses the option counts as a failed connect, since the same ec is returned.
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  co_return ec;
}

std::unique_ptr<AsyncLink> MakeAsyncLink(std::string_view provider,
                                         const asio::any_io_executor& executor) {
  // A registry of the blocking links' classes: its lookup names the transport, so that both
  // sessions accept the same provider names and refuse the others with the same error.
  static const utLinksManager* const providers = [] {
    // Never deleted, so it stays usable until the process ends. The static's initializer runs
    // once, even when several threads make their first link together.
    auto* registry = new utLinksManager;
    registry->RegisterLink("tcp/ip", &utLinkSock::Create);
    registry->RegisterLink("http", &utLinkHTTP::Create);
    return registry;
  }();
  // Two classes are registered and an unknown name has already raised, so whatever is not TCP is
  // the HTTP tunnel.
  if (providers->GetLinkClass(provider) == &utLinkSock::Create) return MakeAsyncTcpLink(executor);
  return MakeAsyncHttpLink(executor);
}

uint32_t MaxFrameSizeOf(const std::string& connectionString) {
  return ConnectionMaxFrameSize(connectionString);
}

int32_t TimeOutOf(const std::string& connectionString) {
  return ConnectionTimeOut(connectionString);
}

}  // namespace ovnet::detail
