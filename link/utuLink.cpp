/*
 * Gives links a default exchange, a send followed by a receive, and reads the two limits a link
 * works under from its connection string. Both limits go through one helper that answers nothing
 * for an unusable value, and each caller then supplies its own fallback.
 */
#include "utuLink.h"

#include <optional>

#include "acuStrings.h"
#include "utuSysUtils.h"

namespace ovnet {

std::unique_ptr<mxMessage> utLinkBasic::Execute(const mxMessage& request) {
  Send(request);
  std::unique_ptr<mxMessage> answer;
  Receive(answer);
  return answer;
}

void utLinkBasic::ReadLimits(std::string_view connectionString) {
  Timeout = ConnectionTimeOut(connectionString);
  MaxFrameSize = ConnectionMaxFrameSize(connectionString);
}

namespace {

// The key's value as a non-negative integer; nothing when missing, not an integer or
// negative.
std::optional<int32_t> NonNegativeParam(std::string_view connectionString, const char* key) {
  std::string value;
  if (!GetConnectionParam(connectionString, key, value)) return std::nullopt;
  std::optional<int32_t> number = TryStrToInt(value);
  if (!number || *number < 0) return std::nullopt;
  return number;
}

}  // namespace

int32_t ConnectionTimeOut(std::string_view connectionString) {
  return NonNegativeParam(connectionString, "TimeOut").value_or(-1);
}

uint32_t ConnectionMaxFrameSize(std::string_view connectionString) {
  std::optional<int32_t> size = NonNegativeParam(connectionString, "MaxFrameSize");
  // The cast cannot wrap, since negative numbers were turned away: 0 stays 0, and -5 gives the
  // default.
  return size ? static_cast<uint32_t>(*size) : kDefaultMaxFrameSize;
}

}  // namespace ovnet
