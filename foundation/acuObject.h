#pragma once

#include "acuExport.h"

namespace ovnet {

// Root of every library class; it only marks a class as ours.
class OVNET_API acObject {
 public:
  acObject() = default;
  acObject(const acObject&) = default;
  acObject& operator=(const acObject&) = default;
  virtual ~acObject() = default;
};

}  // namespace ovnet
