/*
 * Keeps provider names and link classes in two vectors matched by index, behind one shared
 * instance to which the free functions forward.
 */
#include "utuLinksManager.h"

#include <stdexcept>

#include "acuStrings.h"

namespace ovnet {

void utLinksManager::RegisterLink(std::string_view name, utLinkClass linkClass) {
  names_.push_back(LowerAscii(name));
  classes_.push_back(linkClass);
}

utLinkClass utLinksManager::GetLinkClass(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (SameTextAscii(names_[i], name)) return classes_[i];
  throw std::out_of_range("List index out of bounds (-1)");
}

utLinksManager& LinksManager() {
  // Built on the first call, so a registration made during another file's static initialisation
  // still finds it ready.
  static utLinksManager manager;
  return manager;
}

void RegisterLink(std::string_view name, utLinkClass linkClass) {
  LinksManager().RegisterLink(name, linkClass);
}

utLinkClass GetLinkClass(std::string_view name) {
  return LinksManager().GetLinkClass(name);
}

}  // namespace ovnet
