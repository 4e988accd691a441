#pragma once
// Name lookup under a time limit and the texts of addresses, shared by the links and the
// asynchronous session. Not installed (it includes Asio).

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acuExport.h"

namespace ovnet::detail {

// Where a TCP connection string points: ServerName and PortNumber ("5345" when absent).
struct TcpTarget {
  std::string Host;
  std::string Port;
};
// Raises "Server name not specified." without ServerName, the socket error 11001 "Host not
// found" for an empty one.
OVNET_API TcpTarget ReadTcpTarget(std::string_view connectionString);

// The endpoint of a numeric address and a decimal port (0..65535), which need no lookup;
// nothing for anything else.
OVNET_API std::optional<boost::asio::ip::tcp::resolver::results_type> NumericEndpoints(
    const std::string& host, const std::string& port);

// The endpoints of host:port, looked up within ms (negative: no limit); ec is the lookup's
// error, or timed_out. A numeric address and port need no lookup. A running lookup cannot be
// cancelled, so with a limit it runs on a thread of its own, left behind when time runs out.
OVNET_API boost::asio::ip::tcp::resolver::results_type ResolveWithin(const std::string& host,
                                                                     const std::string& port,
                                                                     int32_t ms,
                                                                     boost::system::error_code& ec);

// Dotted text of an address; an IPv4 peer reached over IPv6 is shown as IPv4.
OVNET_API std::string AddressText(const boost::asio::ip::address& address);
// "address:port" ("[address]:port" for IPv6).
OVNET_API std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ovnet::detail
