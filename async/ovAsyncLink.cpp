// Connection-string values shared by the asynchronous transports.

#include "ovAsyncLink.h"

#include "utuLink.h"

namespace ovnet::detail {

uint32_t MaxFrameSizeOf(const std::string& connectionString) {
  return ConnectionMaxFrameSize(connectionString);
}

int32_t TimeOutOf(const std::string& connectionString) {
  return ConnectionTimeOut(connectionString);
}

}  // namespace ovnet::detail
