#pragma once
// Messages shared by the round-trip benchmarks, so that the TCP and tunnel figures measure
// the same request.

#include <memory>

#include "utuMessages.h"

namespace ovnet::bench {

// A small service request: three text fields under the root.
inline std::unique_ptr<mxMessage> SampleRequest() {
  std::unique_ptr<mxMessage> request = mxRequestMessage::Create(25, 1002, 0);
  request->Root().AddField("NOME").SetAsText("Ana");
  request->Root().AddField("IDADE").SetAsText("30");
  request->Root().AddField("CIDADE").SetAsText("Lisboa");
  return request;
}

}  // namespace ovnet::bench
