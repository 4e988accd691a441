#pragma once
// The TCP link's socket errors, shared by the blocking link, the asynchronous session and the
// simulator, so that all raise the same texts. Not installed (it carries Boost.System types).

#include <boost/system/error_code.hpp>
#include <string>

#include "acuExport.h"

namespace ovnet::detail {

// Raise std::runtime_error "Synapse TCP/IP Socket error %d: %s".
[[noreturn]] OVNET_API void RaiseSocketError(int number, const std::string& description);

// The same for an Asio error, with the Windows socket error number it stands for (the end
// of the stream counts as 10054, because a frame was still awaited; a failed name lookup as
// 11001).
[[noreturn]] OVNET_API void RaiseSocketError(const boost::system::error_code& ec);

}  // namespace ovnet::detail
