#pragma once
// Field trees and messages as Python sees them: every handle shares the ownership of its
// tree, so a child taken from an answer keeps the whole answer alive.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utuMessage.h"

namespace ovnet::python {

namespace py = pybind11;

// The owner of one tree: a message's root or a field of its own.
struct Tree {
  std::unique_ptr<mxMessage> Message;
  std::unique_ptr<utField> Own;
  // Raised by every removal: a removal rebuilds the parent's children, and handles taken
  // before it must not reach freed nodes.
  uint64_t Generation = 0;

  utField& Root() { return Message ? Message->Root() : *Own; }
};

// A field of a tree.
struct FieldRef {
  std::shared_ptr<Tree> Owner;
  utField* Node = nullptr;
  uint64_t Generation = 0;

  // The node, or RuntimeError when a removal has rebuilt the tree since this handle was taken.
  utField& Get() const;
};

// A message.
struct MessageRef {
  std::shared_ptr<Tree> Owner;
  mxMessage& Get() const { return *Owner->Message; }
};

FieldRef RootOf(const std::shared_ptr<Tree>& tree);
MessageRef Adopt(std::unique_ptr<mxMessage> message);

// Python text to an internal (Windows-1252) text; ValueError naming what when a character
// does not fit.
std::string ToInternal(const py::str& text, std::string_view what);
// An internal text as Python text.
py::str ToPython(std::string_view text);

void BindTrees(py::module_& m);

}  // namespace ovnet::python
