#pragma once
// The start-up step every program runs at the top of main: the configuration chooses the
// number format mode, then the program's link classes are registered in order.

#include <initializer_list>
#include <string_view>

#include "acuExport.h"
#include "acuSystem.h"
#include "utuLink.h"

namespace ovnet {

// A link class and the provider name it is registered under.
struct utLinkRegistration {
  std::string_view Name;
  utLinkClass Class;
};

// XML format mode when AppSystem() holds "Application.UseXMLEncode" (local mode otherwise),
// then RegisterLink for each entry in order. Raises the configuration's read or XML error.
OVNET_API void StartUp(std::initializer_list<utLinkRegistration> links);

// The same with a given configuration instead of AppSystem().
OVNET_API void StartUp(acSystem& config, std::initializer_list<utLinkRegistration> links);

}  // namespace ovnet
