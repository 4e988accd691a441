#pragma once
// The frame trace: with OVNET_TRACE set, every link (blocking and asynchronous) writes each
// frame it sends and receives to standard error, or appends it to OVNET_TRACE_FILE. Links call
// TraceFrame only when TraceEnabled() is true, so a process without the variable pays one
// load of a flag per frame. Not installed.

#include <string_view>

#include "acuExport.h"

namespace ovnet::detail {

enum class TraceDirection { Sent, Received };

// Whether OVNET_TRACE asks for a trace (read once, at the first call).
OVNET_API bool TraceEnabled() noexcept;

// Write one entry for a whole frame, header and body as on the wire, sent to or received from
// peer ("host:port", or the tunnel's URL). Never raises: a trace that cannot be written is lost.
OVNET_API void TraceFrame(TraceDirection direction, std::string_view peer,
                          std::string_view frame) noexcept;

}  // namespace ovnet::detail
