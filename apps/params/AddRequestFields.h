#pragma once
// Filling a request's root field from a program's parameters.

#include <span>
#include <string_view>

#include "ParameterList.h"
#include "utuFields.h"

namespace ovnet {

// For each entry in order: skip a reserved key (A-Z case ignored); for "XMLFile" load that
// file's XML into root after the fields already there; otherwise add a child named after
// the entry (upper-cased a-z unless keepCase) holding its value. Raises the file-open
// error, the XML reader's errors and the field model's name error.
void AddRequestFields(const ParameterList& params, std::span<const std::string_view> reservedKeys,
                      bool keepCase, utField& root);

}  // namespace ovnet
