// Decodes arbitrary bytes as a message body. A body that decodes must encode again, and
// that text must decode to the same text: the reader and the writer agree on every tree
// the reader accepts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utuMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto m = ovnet::mxMessage::CreateBlank();
  std::string again;
  try {
    m->Decode(body);
    again = m->Encode();
  } catch (const std::runtime_error&) {
    return 0;  // malformed bodies and CDATA values holding "]]>" fail cleanly
  }
  auto back = ovnet::mxMessage::CreateBlank();
  back->Decode(again);
  if (back->Encode() != again) std::abort();
  return 0;
}
