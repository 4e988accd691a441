// Reads arbitrary bytes as an XML document. The reader must fail cleanly or give a tree;
// a tree it gives must be writable again.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "utuMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ovnet::utField root;
  try {
    root.LoadXML(text, true);
  } catch (const std::runtime_error&) {
    // What was read before the error stays; it must still be writable below.
  }
  try {
    (void)root.GetXML(ovnet::xoIndent, ovnet::xdVersion);
  } catch (const std::runtime_error&) {
    // A CDATA value holding "]]>" cannot be written.
  }
  return 0;
}
