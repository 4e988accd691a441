// Connection-string values shared by the asynchronous transports.

#include "ovAsyncLink.h"

#include <optional>

#include "acuStrings.h"
#include "utuLink.h"
#include "utuSysUtils.h"

namespace ovnet::detail {

uint32_t MaxFrameSizeOf(const std::string& connectionString) {
  std::string text;
  if (!GetConnectionParam(connectionString, "MaxFrameSize", text, false))
    return kDefaultMaxFrameSize;
  std::optional<int32_t> value = TryStrToInt(text);
  if (!value || *value < 0) return kDefaultMaxFrameSize;
  return static_cast<uint32_t>(*value);
}

int32_t TimeOutOf(const std::string& connectionString) {
  std::string text;
  if (!GetConnectionParam(connectionString, "TimeOut", text, false)) return -1;
  std::optional<int32_t> value = TryStrToInt(text);
  return value && *value >= 0 ? *value : -1;
}

}  // namespace ovnet::detail
