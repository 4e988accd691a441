#pragma once
// Name lookup under a time limit, shared by the links. Not installed (it includes Asio).

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

#include "acuExport.h"

namespace ovnet::detail {

// The endpoints of host:port, looked up within ms (negative: no limit); ec is the lookup's
// error, or timed_out. A numeric address and port need no lookup. A running lookup cannot be
// cancelled, so with a limit it runs on a thread of its own, left behind when time runs out.
OVNET_API boost::asio::ip::tcp::resolver::results_type ResolveWithin(const std::string& host,
                                                                     const std::string& port,
                                                                     int32_t ms,
                                                                     boost::system::error_code& ec);

}  // namespace ovnet::detail
