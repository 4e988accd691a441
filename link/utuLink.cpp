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
  std::string value;
  std::optional<int32_t> timeout;
  if (GetConnectionParam(connectionString, "TimeOut", value)) timeout = TryStrToInt(value);
  Timeout = timeout && *timeout >= 0 ? *timeout : -1;
  std::optional<int32_t> maxFrameSize;
  if (GetConnectionParam(connectionString, "MaxFrameSize", value))
    maxFrameSize = TryStrToInt(value);
  MaxFrameSize = maxFrameSize && *maxFrameSize >= 0 ? static_cast<uint32_t>(*maxFrameSize)
                                                    : kDefaultMaxFrameSize;
}

}  // namespace ovnet
