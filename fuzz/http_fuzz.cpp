// Feeds arbitrary bytes to the tunnel's response reader, split in two at a point the first
// byte chooses, then ends the stream; and decodes the reason phrase it found, and the bytes
// themselves, as a reason phrase. Only clean errors are allowed, and the body kept must stay
// within what a frame may claim.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utuFrame.h"
#include "utuHttpDetailClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = std::min<size_t>(data[0] * input.size() / 255, input.size());

  try {
    ovnet::detail::DecodeURL(input);
  } catch (const std::runtime_error&) {
  }

  ovnet::detail::utHttpResponseReader reader(4096);
  try {
    std::string pending(input.substr(0, split));
    const size_t first = reader.Put(pending);
    if (first > pending.size()) std::abort();
    pending.erase(0, first);
    pending.append(input.substr(split));
    if (reader.Put(pending) > pending.size()) std::abort();
    if (!reader.Done()) reader.PutEof();
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (reader.Body.size() > input.size()) std::abort();
  if (reader.Body.size() > ovnet::kFrameHeaderSize) {
    const uint32_t total = ovnet::ParseHeaderNumber(std::string_view(reader.Body).substr(4, 10));
    if (reader.Body.size() > total) std::abort();
  }
  try {
    ovnet::detail::DecodeURL(reader.Reason);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
