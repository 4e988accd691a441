#include "utuStartup.h"

#include "utuLinksManager.h"

namespace ovnet {

void StartUp(acSystem& config, std::initializer_list<utLinkRegistration> links) {
  // Only the presence of the element counts, not its value.
  SetFormatMode(config.ParamExists("Application.UseXMLEncode") ? 1 : 0);
  for (const utLinkRegistration& link : links) RegisterLink(link.Name, link.Class);
}

void StartUp(std::initializer_list<utLinkRegistration> links) {
  StartUp(AppSystem(), links);
}

}  // namespace ovnet
