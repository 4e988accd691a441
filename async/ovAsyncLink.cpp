// Connection-string values shared by the asynchronous transports.

#include "ovAsyncLink.h"

#include <stdexcept>

#include "acuStrings.h"
#include "utuSysUtils.h"

namespace ovnet::detail {

namespace {

constexpr uint32_t kDefaultMaxFrameSize = 256u * 1024 * 1024;

}  // namespace

uint32_t MaxFrameSizeOf(const std::string& connectionString) {
  std::string text;
  if (!GetConnectionParam(connectionString, "MaxFrameSize", text, false))
    return kDefaultMaxFrameSize;
  std::optional<int32_t> value = TryStrToInt(text);
  if (!value || *value < 0) return kDefaultMaxFrameSize;
  return static_cast<uint32_t>(*value);
}

void CheckFrameSize(int32_t total, uint32_t limit) {
  // A negative total is the format's empty answer, never a large one.
  if (limit != 0 && total > 0 && static_cast<uint32_t>(total) > limit)
    throw std::runtime_error("Frame too large (" + std::to_string(total) + " bytes).");
}

int32_t TimeOutOf(const std::string& connectionString) {
  std::string text;
  if (!GetConnectionParam(connectionString, "TimeOut", text, false)) return -1;
  std::optional<int32_t> value = TryStrToInt(text);
  return value && *value >= 0 ? *value : -1;
}

}  // namespace ovnet::detail
