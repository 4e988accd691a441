#pragma once
// The TCP link's socket errors for code outside it (the asynchronous session), so that both
// raise the same texts. Not installed.

#include <boost/system/error_code.hpp>

#include "acuExport.h"

namespace ovnet::detail {

// Raise std::runtime_error "Synapse TCP/IP Socket error %d: %s" for an Asio error, as the TCP
// link does (the end of the stream counts as 10054, a failed name lookup as 11001).
[[noreturn]] OVNET_API void RaiseSocketError(const boost::system::error_code& ec);

}  // namespace ovnet::detail
