/*
 * Copies the parameters into the request's root field in list order, skipping reserved keys and
 * loading XML from a file where a parameter names one.
 */
#include "AddRequestFields.h"

#include <algorithm>

#include "acuPlatform.h"
#include "acuStrings.h"
#include "acuText.h"

namespace ovnet {

void AddRequestFields(const ParameterList& params, std::span<const std::string_view> reservedKeys,
                      bool keepCase, utField& root) {
  for (const Parameter& p : params.Entries()) {
    const auto reserved = [&](std::string_view key) { return SameTextAscii(p.Name, key); };
    // Tested first, so a reserved "XMLFile" is skipped before its file is read.
    if (std::any_of(reservedKeys.begin(), reservedKeys.end(), reserved)) continue;
    if (SameTextAscii(p.Name, "XMLFile")) {
      root.LoadXML(DecodeUserFile(ReadFileBytes(p.Value)), false);
      continue;
    }
    root.AddField(keepCase ? p.Name : UpperAscii(p.Name)).SetAsText(p.Value);
  }
}

}  // namespace ovnet
