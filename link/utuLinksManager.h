#pragma once
// The process-wide registry of link classes by provider name. Registration happens during
// single-threaded start-up; later use only reads, so nothing locks.

#include <string>
#include <string_view>
#include <vector>

#include "acuExport.h"
#include "utuLink.h"

namespace ovnet {

class OVNET_API utLinksManager : public acObject {
 public:
  // Append the name (A-Z lower-cased) and the class; no duplicate check.
  void RegisterLink(std::string_view name, utLinkClass linkClass);
  // The class of the first entry whose name equals name ignoring case; raises
  // std::out_of_range "List index out of bounds (-1)" when there is none.
  utLinkClass GetLinkClass(std::string_view name) const;

  const std::vector<std::string>& Names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::vector<utLinkClass> classes_;
};

// The registry, created on first use; it lives until the process ends.
OVNET_API utLinksManager& LinksManager();
// LinksManager().RegisterLink(name, linkClass).
OVNET_API void RegisterLink(std::string_view name, utLinkClass linkClass);
// LinksManager().GetLinkClass(name).
OVNET_API utLinkClass GetLinkClass(std::string_view name);

}  // namespace ovnet
