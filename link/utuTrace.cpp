#include "utuTrace.h"

#include <cstdlib>

namespace ovnet::detail {

bool TraceEnabled() noexcept {
  static const bool enabled = [] {
    const char* value = std::getenv("OVNET_TRACE");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
  }();
  return enabled;
}

void TraceFrame(TraceDirection, std::string_view, std::string_view) noexcept {}

}  // namespace ovnet::detail
