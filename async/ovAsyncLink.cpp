// Connection-string values shared by the asynchronous transports.

#include "ovAsyncLink.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "acuStrings.h"
#include "utuLink.h"

namespace ovnet::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<error_code> ConnectSocket(tcp::socket& socket,
                                          std::optional<tcp::resolver>& resolver,
                                          const std::string& host, const std::string& port,
                                          Deadline& deadline, int32_t timeout,
                                          const std::function<void()>& onExpire) {
  error_code ec;
  tcp::resolver::results_type endpoints;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  const std::optional<int32_t> number = TryStrToInt(port);
  if (!ec && number && *number >= 0 && *number <= 65535 &&
      port.find_first_not_of("0123456789") == std::string::npos) {
    // A numeric address needs no lookup (and no resolver thread).
    endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(address, static_cast<uint16_t>(*number)), host, port);
  } else {
    resolver.emplace(socket.get_executor());
    deadline.Start(timeout, onExpire);
    endpoints =
        co_await resolver->async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    deadline.Stop();
    resolver.reset();
    if (ec) co_return ec;
  }
  deadline.Start(timeout, onExpire);
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  deadline.Stop();
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  co_return ec;
}

uint32_t MaxFrameSizeOf(const std::string& connectionString) {
  return ConnectionMaxFrameSize(connectionString);
}

int32_t TimeOutOf(const std::string& connectionString) {
  return ConnectionTimeOut(connectionString);
}

}  // namespace ovnet::detail
