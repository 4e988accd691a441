// Looks keys up in arbitrary connection strings, and checks that any value, quoted for a
// connection string, reads back unchanged. Input: a value, a NUL byte, a connection string.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utuSysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view value = input.substr(0, split);
  const std::string_view rest = split == std::string_view::npos ? "" : input.substr(split + 1);

  std::string found;
  for (const char* key : {"ServerName", "Password", "provider", ""}) {
    ovnet::GetConnectionParam(rest, key, found);
    ovnet::GetConnectionParam(rest, key, found, true);
  }

  // The key is written first, so nothing in the rest can shadow it.
  const std::string cs = "FuzzKey=" + ovnet::QuoteConnectionValue(value) + ";" + std::string(rest);
  if (!ovnet::GetConnectionParam(cs, "fuzzkey", found) || found != value) std::abort();
  return 0;
}
