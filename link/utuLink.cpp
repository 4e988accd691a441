#include "utuLink.h"

namespace ovnet {

std::unique_ptr<mxMessage> utLinkBasic::Execute(const mxMessage& request) {
  Send(request);
  std::unique_ptr<mxMessage> answer;
  Receive(answer);
  return answer;
}

}  // namespace ovnet
