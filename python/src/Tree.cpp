/*
 * Exposes the library's field trees and messages to Python as the classes Field and Message, with
 * two functions that convert text. Python holds small handles: each shares the ownership of a
 * Tree, and a field's handle also points at a node inside it, which FieldRef::Get hands out after
 * comparing the handle's Generation with the Tree's. A str from Python passes through ToInternal
 * to become Windows-1252, and text going back passes through ToPython. Guard turns the library's
 * exceptions into Python ones. Removing a child rebuilds its siblings from copies, so fields below
 * the root have to be fetched again afterwards.
 */
#include "Tree.h"

#include <pybind11/stl.h>

#include <cstdio>
#include <exception>
#include <variant>
#include <vector>

#include "acuText.h"

namespace ovnet::python {

namespace {

// The length of the UTF-8 sequence a lead byte starts (1 for a stray byte).
size_t SequenceLength(unsigned char lead) {
  // Tested from the highest bound down, since a lower bound also admits the longer leads. The euro
  // sign is E2 82 AC: 0xE2 fails the first test, passes the second and gives 3. Continuation bytes
  // (0x80 to 0xBF) fall through to 1, so a scan still moves forward on them.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The library's messages are in Windows-1252 while pybind11 hands exception text to Python as
// UTF-8, hence the conversion before the throw.
[[noreturn]] void RaiseValue(const std::exception& e) {
  throw py::value_error(Cp1252ToUtf8(e.what()));
}

// Run f on a tree; the library's field errors become ValueError (KeyError for lookups).
template <class F>
decltype(auto) Guard(F&& f) {
  // The return type is decltype(auto), so a reference from f stays a reference. Lambdas that hand
  // back a node must spell out -> utField&; without it they would deduce a value, and the caller
  // would no longer get the node in the tree.
  try {
    return f();
  } catch (const EFieldsError& e) {
    // Handlers are tried from top to bottom, so the failed lookup has to stay ahead of the broader
    // std::runtime_error. Python code relies on the difference: a missing name is a KeyError, a
    // refused one a ValueError.
    throw py::key_error(Cp1252ToUtf8(e.what()));
  } catch (const EAttributeError& e) {
    RaiseValue(e);
  } catch (const EFieldError& e) {
    RaiseValue(e);
  } catch (const std::runtime_error& e) {
    RaiseValue(e);
  }
}

// Null is tested first because Python has to see None for it and not a text. A value held in any
// other form goes out through AsText, so the caller gets a str or None, never a number.
py::object ValueOf(const utValue& value) {
  if (value.IsNull()) return py::none();
  if (value.IsText()) return ToPython(value.Text());
  return ToPython(value.AsText());
}

// A Python value as the library's: null, raw bytes or a converted text.
utVariant VariantOf(const py::object& value, std::string_view what) {
  if (value.is_none()) return utNull{};
  // Bytes are taken as they are, with no conversion or check, whereas a str has to survive
  // ToInternal. Other types are refused rather than converted: assigning 5 raises TypeError, and
  // the caller must write "5".
  if (py::isinstance<py::bytes>(value)) return value.cast<std::string>();
  if (py::isinstance<py::str>(value)) return ToInternal(value.cast<py::str>(), what);
  throw py::type_error("the value of " + std::string(what) + " must be str, bytes or None");
}

// The conversion finishes before SetValue is called, so a value that is refused leaves the target
// as it was.
void StoreValue(utValue& target, const py::object& value, std::string_view what) {
  target.SetValue(VariantOf(value, what));
}

// Goes into Python error texts, so the name is turned into UTF-8 here; callers must not convert
// the result a second time.
std::string FieldWhat(const utField& field) {
  return "field " + Cp1252ToUtf8(field.Name());
}

// Stamps the Tree's current Generation, not the one in from. A root handle taken at Generation 0
// still works after a removal has raised the Tree to 1; copying its 0 would make the new child
// handle stale from the start.
FieldRef Handle(const FieldRef& from, utField& node) {
  return FieldRef{from.Owner, &node, from.Owner->Generation};
}

// The dict is a snapshot: changing it in Python does not reach the field. Only assigning to the
// attributes property or calling set_attribute does.
py::dict AttributesOf(const utField& field) {
  py::dict out;
  for (const utAttribute& a : field.AttributeList()) out[ToPython(a.Name())] = ValueOf(a);
  return out;
}

void SetAttribute(utField& field, const py::str& name, const py::object& value) {
  const std::string key = ToInternal(name, "an attribute name of " + FieldWhat(field));
  // Converted first: a value that does not fit adds no attribute.
  utVariant converted =
      VariantOf(value, "attribute " + Cp1252ToUtf8(key) + " of " + FieldWhat(field));
  // An attribute that exists is given the new value in place and so keeps its position; only a new
  // name goes through AddAttribute.
  utAttribute* attribute = field.FindAttribute(key);
  if (attribute == nullptr) {
    attribute = &Guard([&]() -> utAttribute& { return field.AddAttribute(key); });
  }
  attribute->SetValue(converted);
}

// A deep copy of source as a new child of parent (through a loose copy when source lies in
// the tree being changed, so the copy never reads what it writes).
FieldRef AddCopy(const FieldRef& parent, const FieldRef& source) {
  utField& target = parent.Get();
  const utField& from = source.Get();
  auto scratch = std::make_unique<utField>();
  // The copy is complete before the target changes. With f.add(f) the source is also the parent:
  // reading it while it gains a child would make the copy include part of itself.
  scratch->Assign(from);
  utField& child = Guard([&]() -> utField& { return target.AddField(scratch->Name()); });
  child.Assign(*scratch);
  return Handle(parent, child);
}

// Remove one child: the children after a rebuild are deep copies of those kept.
void RemoveChild(const FieldRef& parent, const utField* victim) {
  utField& field = parent.Get();
  std::vector<std::unique_ptr<utField>> kept;
  bool found = false;
  for (const utField& child : field.Children()) {
    // Compared by address, not by name, because names may repeat. With children a, b, a and the
    // last one as victim, the first a and b are kept.
    if (&child == victim) {
      found = true;
      continue;
    }
    kept.push_back(std::make_unique<utField>());
    kept.back()->Assign(child);
  }
  // Checked before anything changes, so a failed removal leaves the children alone and earlier
  // handles valid. A grandchild or a field of another tree ends here too, since only direct
  // children are compared.
  if (!found) throw py::value_error("not a child of " + FieldWhat(field));
  // Raised before the nodes are freed, so that no older handle can reach them even if the rebuild
  // below throws. When parent is not the root, its own handle goes stale as well, although its
  // node stays; the reference taken above is what the rest of the function uses.
  ++parent.Owner->Generation;
  field.ClearFields();
  for (const auto& copy : kept) field.AddField(copy->Name()).Assign(*copy);
}

// The declaration flag is inverted: the library writes a declaration unless told not to. The
// Python defaults (no indent, declaration, no full empty tags) therefore give 0.
int XmlOptions(bool indent, bool declaration, bool fullEmptyTags) {
  return (indent ? xoIndent : 0) | (declaration ? 0 : xoNoDeclaration) |
         (fullEmptyTags ? xoFullEmptyTags : 0);
}

// The result is still Windows-1252, whichever declaration latin1 selects. Callers decode it with
// ToPython for a str or pass it on raw as bytes.
std::string XmlOf(const utField& field, bool indent, bool declaration, bool latin1,
                  bool fullEmptyTags) {
  return Guard([&] {
    return field.GetXML(XmlOptions(indent, declaration, fullEmptyTags),
                        latin1 ? xdLatin1 : xdVersion);
  });
}

std::shared_ptr<Tree> LoadTree(const py::object& text) {
  auto tree = std::make_shared<Tree>();
  tree->Own = std::make_unique<utField>();
  // Bytes go to the reader unchanged; a str is converted first, so one character that does not fit
  // raises ValueError before any parsing. The tree is held only here until LoadXML succeeds, and a
  // parse error discards it whole.
  std::string internal = py::isinstance<py::bytes>(text)
                             ? text.cast<std::string>()
                             : ToInternal(text.cast<py::str>(), "the XML text");
  Guard([&] { tree->Own->LoadXML(internal, true); });
  return tree;
}

// The value is shown through Python's own repr, which keeps null and the empty text apart and
// escapes line ends. A field A with value x and two children reads <ovnet.Field A 'x' (2
// children)>.
std::string Repr(const utField& field) {
  std::string out = "<ovnet.Field " + Cp1252ToUtf8(field.Name());
  if (field.IsNull()) {
    out += " null";
  } else {
    out += " " + py::repr(ToPython(field.AsText())).cast<std::string>();
  }
  int32_t n = field.Fields().Count();
  if (n > 0) out += " (" + std::to_string(n) + (n == 1 ? " child)" : " children)");
  return out + ">";
}

}  // namespace

utField& FieldRef::Get() const {
  // One counter serves the whole tree, so a removal also invalidates handles in branches it did
  // not touch. The root is exempt because a removal replaces only nodes below it: its address
  // holds as long as the Tree, which Owner keeps alive.
  if (Generation != Owner->Generation && Node != &Owner->Root()) {
    throw py::value_error(
        "this field was taken before a removal rebuilt its tree; take it from the tree again");
  }
  return *Node;
}

// Get accepts this handle whatever happens to Generation later, because its node is the root.
FieldRef RootOf(const std::shared_ptr<Tree>& tree) {
  return FieldRef{tree, &tree->Root(), tree->Generation};
}

// The message must not be null: MessageRef::Get dereferences it unchecked, and Tree::Root would
// turn to Own, which stays empty here.
MessageRef Adopt(std::unique_ptr<mxMessage> message) {
  auto tree = std::make_shared<Tree>();
  tree->Message = std::move(message);
  return MessageRef{std::move(tree)};
}

std::string ToInternal(const py::str& text, std::string_view what) {
  const std::string utf8 = text.cast<std::string>();
  std::string internal = Utf8ToCp1252(utf8);
  // Converting there and back detects a loss without relying on how Utf8ToCp1252 marks a character
  // it cannot map. The euro sign returns unchanged and passes; U+0142 does not, and the slower
  // search below names it.
  if (Cp1252ToUtf8(internal) == utf8) return internal;
  // Name the first character without a Windows-1252 form.
  for (size_t at = 0; at < utf8.size();) {
    const size_t n = SequenceLength(static_cast<unsigned char>(utf8[at]));
    const std::string one = utf8.substr(at, n);
    if (Cp1252ToUtf8(Utf8ToCp1252(one)) != one) {
      const py::str character(one);
      // Python's ord accepts exactly one character, so anything else is reported with code 0
      // instead of raising a second error. U+0142 gives 322, printed as U+0142; the longest form,
      // U+10FFFF, needs 9 bytes with its terminator and fits the buffer.
      const long code = py::len(character) == 1
                            ? py::module_::import("builtins").attr("ord")(character).cast<long>()
                            : 0;
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04lX", code);
      throw py::value_error(py::repr(character).cast<std::string>() + " (" + hex + ") in " +
                            std::string(what) + " has no Windows-1252 form");
    }
    at += n;
  }
  throw py::value_error(std::string(what) + " has no Windows-1252 form");
}

py::str ToPython(std::string_view text) {
  const std::string utf8 = Cp1252ToUtf8(text);
  return py::str(utf8.data(), utf8.size());
}

// Lambdas working on an existing Field reach its node through FieldRef::Get, so a stale handle
// raises ValueError before freed memory is read. A new binding must do the same and not use Node
// directly.
void BindTrees(py::module_& m) {
  m.def(
      "encode_text", [](const py::str& text) { return py::bytes(ToInternal(text, "the text")); },
      py::arg("text"),
      "Text as the Windows-1252 bytes the wire carries. The five bytes Windows-1252 leaves\n"
      "unassigned stand for U+0081, U+008D, U+008F, U+0090 and U+009D, so every byte value\n"
      "round-trips; a character without a Windows-1252 form raises ValueError.");
  m.def(
      "decode_text", [](const py::bytes& data) { return ToPython(data.cast<std::string>()); },
      py::arg("data"), "Windows-1252 bytes as text; the inverse of encode_text.");

  py::class_<FieldRef>(m, "Field", R"(A node of a field tree: a name, a value, a CDATA mark, ordered
attributes and ordered children whose names may repeat.

A value is a str or None (null, which differs from ""). Texts are held as Windows-1252;
a character without a Windows-1252 form raises ValueError naming the field. A Field taken
from a message keeps that message alive.)")
      .def(py::init([](const py::str& name, const py::object& value, bool cdata) {
             auto tree = std::make_shared<Tree>();
             tree->Own = std::make_unique<utField>();
             Guard([&] { tree->Own->SetName(ToInternal(name, "the field name")); });
             // Comes after SetName because FieldWhat reads the name back, so that an error about
             // the value can say which field it concerns.
             StoreValue(*tree->Own, value, FieldWhat(*tree->Own));
             tree->Own->SetCDATA(cdata);
             return RootOf(tree);
           }),
           py::arg("name") = "", py::arg("value") = py::none(), py::kw_only(),
           py::arg("cdata") = false, "A field of its own (the root of a new tree).")
      .def_property(
          "name", [](const FieldRef& f) { return ToPython(f.Get().Name()); },
          [](const FieldRef& f, const py::str& name) {
            Guard([&] { f.Get().SetName(ToInternal(name, "the name of " + FieldWhat(f.Get()))); });
          },
          "The field's name (a name with \";\" raises ValueError).")
      .def_property(
          "value", [](const FieldRef& f) { return ValueOf(f.Get()); },
          [](const FieldRef& f, const py::object& v) {
            StoreValue(f.Get(), v, FieldWhat(f.Get()));
          },
          "The value as text, or None when null. Setting accepts str, bytes (Windows-1252) or "
          "None.")
      .def_property(
          "value_bytes",
          [](const FieldRef& f) -> py::object {
            if (f.Get().IsNull()) return py::none();
            // No decoding takes place, so the euro sign comes out as the single byte 0x80. The
            // setter below is the one value uses and accepts a str as well.
            return py::bytes(f.Get().AsText());
          },
          [](const FieldRef& f, const py::object& v) {
            StoreValue(f.Get(), v, FieldWhat(f.Get()));
          },
          "The value as its Windows-1252 bytes, or None when null.")
      .def_property(
          "cdata", [](const FieldRef& f) { return f.Get().IsCDATA(); },
          [](const FieldRef& f, bool mark) { f.Get().SetCDATA(mark); },
          "Whether the value is written as a CDATA section.")
      .def_property(
          "attributes", [](const FieldRef& f) { return AttributesOf(f.Get()); },
          [](const FieldRef& f, const py::dict& attributes) {
            f.Get().ClearAttributes();
            for (auto [k, v] : attributes) {
              SetAttribute(f.Get(), k.cast<py::str>(), py::reinterpret_borrow<py::object>(v));
            }
          },
          "The attributes in order as a new dict (name to str or None); assigning replaces them "
          "all.")
      .def(
          "set_attribute",
          [](const FieldRef& f, const py::str& name, const py::object& value) {
            SetAttribute(f.Get(), name, value);
          },
          py::arg("name"), py::arg("value"), "Set an attribute, adding it when absent.")
      .def_property_readonly(
          "children",
          [](const FieldRef& f) {
            std::vector<FieldRef> out;
            for (utField& child : f.Get().Children()) out.push_back(Handle(f, child));
            return out;
          },
          "Every child in order (names may repeat).")
      .def(
          "__getitem__",
          [](const FieldRef& f, const py::str& name) {
            const std::string key = ToInternal(name, "a field name");
            return Handle(f, Guard([&]() -> utField& { return f.Get().Field(key); }));
          },
          py::arg("name"), "The most recent child added under the name; KeyError when none.")
      .def(
          "get",
          [](const FieldRef& f, const py::str& name, const py::object& fallback) -> py::object {
            // A missing name gives null here and no exception, so the fallback needs no Guard. A
            // name without a Windows-1252 form still raises ValueError and does not yield the
            // fallback.
            utField* child = f.Get().FindField(ToInternal(name, "a field name"));
            if (child == nullptr) return fallback;
            return py::cast(Handle(f, *child));
          },
          py::arg("name"), py::arg("default") = py::none(),
          "The most recent child added under the name, or default.")
      .def(
          "__contains__",
          [](const FieldRef& f, const py::str& name) {
            return f.Get().HasField(ToInternal(name, "a field name"));
          },
          py::arg("name"))
      .def("__len__", [](const FieldRef& f) { return f.Get().Fields().Count(); })
      .def("__bool__", [](const FieldRef&) { return true; })
      .def(
          "__iter__",
          [](const FieldRef& f) {
            // The handles are collected before the loop starts, so children added during it are
            // not visited. Removing during it fails: after the first removal raises Generation
            // from 0 to 1, the next handle still carries 0 and its use raises ValueError.
            py::list out;
            for (utField& child : f.Get().Children()) out.append(py::cast(Handle(f, child)));
            return py::iter(out);
          },
          "Iterate over the children in order.")
      .def(
          "add",
          [](const FieldRef& f, const py::object& what, const py::object& value, bool cdata) {
            // For a Field, value and cdata are not used; the content comes from the source.
            if (py::isinstance<FieldRef>(what)) return AddCopy(f, what.cast<FieldRef>());
            const std::string name = ToInternal(what.cast<py::str>(), "a field name");
            // Converted before AddField, so a value that is refused leaves no empty child behind.
            utVariant converted = VariantOf(value, "field " + Cp1252ToUtf8(name));
            // Adding does not raise Generation, so earlier handles stay usable. That relies on
            // AddField leaving existing nodes at their addresses.
            utField& child = Guard([&]() -> utField& { return f.Get().AddField(name); });
            FieldRef added = Handle(f, child);
            child.SetValue(converted);
            child.SetCDATA(cdata);
            return added;
          },
          py::arg("child"), py::arg("value") = py::none(), py::kw_only(), py::arg("cdata") = false,
          "Add a new last child named child with the value, or a deep copy of the Field child;\n"
          "answers the new child.")
      .def(
          "remove",
          [](const FieldRef& f, const py::object& child) {
            // Only an address is needed, as RemoveChild compares it and never reads through it.
            // With children a, b, a, removing by the name a takes the last one; to remove the
            // first, pass its Field.
            const utField* victim = nullptr;
            if (py::isinstance<FieldRef>(child)) {
              victim = &child.cast<FieldRef>().Get();
            } else {
              const std::string key = ToInternal(child.cast<py::str>(), "a field name");
              victim = &Guard([&]() -> utField& { return f.Get().Field(key); });
            }
            RemoveChild(f, victim);
          },
          py::arg("child"),
          "Remove a child: the given Field, or the one a name looks up. Other Fields taken\n"
          "from this tree before (but its root) are no longer valid afterwards.")
      .def(
          "clear",
          [](const FieldRef& f) {
            ++f.Owner->Generation;
            f.Get().ClearFields();
            f.Get().ClearAttributes();
          },
          "Remove every child and attribute.")
      .def(
          "copy",
          [](const FieldRef& f) {
            // The copy has its own Tree and Generation, so removals in the original do not affect
            // handles into the copy, nor the other way round.
            auto tree = std::make_shared<Tree>();
            tree->Own = std::make_unique<utField>();
            tree->Own->Assign(f.Get());
            return RootOf(tree);
          },
          "A deep copy as a field of its own.")
      .def(
          "to_xml",
          [](const FieldRef& f, bool indent, bool declaration, bool latin1, bool fullEmptyTags) {
            return ToPython(XmlOf(f.Get(), indent, declaration, latin1, fullEmptyTags));
          },
          py::kw_only(), py::arg("indent") = false, py::arg("declaration") = true,
          py::arg("latin1") = false, py::arg("full_empty_tags") = false,
          "The XML document with this field as its root element, as the C++ library writes it\n"
          "(CR LF line ends; declaration names ISO-8859-1 when latin1).")
      .def(
          "to_xml_bytes",
          [](const FieldRef& f, bool indent, bool declaration, bool latin1, bool fullEmptyTags) {
            return py::bytes(XmlOf(f.Get(), indent, declaration, latin1, fullEmptyTags));
          },
          py::kw_only(), py::arg("indent") = false, py::arg("declaration") = true,
          py::arg("latin1") = false, py::arg("full_empty_tags") = false,
          "to_xml as Windows-1252 bytes.")
      .def_static(
          "from_xml", [](const py::object& text) { return RootOf(LoadTree(text)); },
          py::arg("text"),
          "A new tree read from an XML document (str, or bytes in Windows-1252); ValueError with\n"
          "the reader's message and position when it is not well formed.")
      .def("__repr__", [](const FieldRef& f) { return Repr(f.Get()); });

  py::class_<MessageRef>(m, "Message",
                         R"(A request or an answer: four header numbers and a field tree
whose root is named SYSMSG.)")
      .def_static(
          "request",
          [](int32_t code, int32_t context, int32_t extra) {
            std::unique_ptr<mxMessage> request = mxRequestMessage::Create(code, context, extra);
            return Adopt(std::move(request));
          },
          py::arg("code"), py::arg("context") = 0, py::arg("extra") = 0,
          "A new request with the next sequence number.")
      .def_property(
          "code", [](const MessageRef& r) { return r.Get().Code; },
          [](const MessageRef& r, int32_t v) { r.Get().Code = v; }, "The message code.")
      .def_property(
          "context", [](const MessageRef& r) { return r.Get().Context; },
          [](const MessageRef& r, int32_t v) { r.Get().Context = v; },
          "The context (a use case's identifier, or the session's).")
      .def_property(
          "extra", [](const MessageRef& r) { return r.Get().Extra; },
          [](const MessageRef& r, int32_t v) { r.Get().Extra = v; }, "The extra header number.")
      .def_property_readonly(
          "sequence", [](const MessageRef& r) { return r.Get().Sequence; }, "The sequence number.")
      .def_property_readonly(
          "peer", [](const MessageRef& r) { return ToPython(r.Get().Peer); },
          "The address an answer came from; empty for a local message.")
      .def_property_readonly(
          "kind", [](const MessageRef& r) { return std::string(1, MessageTypeLetter(r.Get())); },
          "The frame type letter of the message (\"A\" answer, \"R\" request, \"M\" other).")
      .def_property(
          "signal",
          [](const MessageRef& r) -> py::str {
            const utAttribute* a = r.Get().Root().FindAttribute("SignalName");
            return a == nullptr ? py::str("") : ToPython(a->AsText());
          },
          [](const MessageRef& r, const py::str& name) {
            r.Get().SetSignalName(ToInternal(name, "the signal name"));
          },
          "The root's SignalName attribute (\"\" when absent).")
      .def_property_readonly(
          "fields", [](const MessageRef& r) { return RootOf(r.Owner); }, "The root field (SYSMSG).")
      .def(
          "to_xml",
          [](const MessageRef& r, bool indent, bool declaration, bool latin1, bool fullEmptyTags) {
            // Starts from the message itself and not from a field handle, so no removal can make
            // this call stale.
            return ToPython(XmlOf(r.Get().Root(), indent, declaration, latin1, fullEmptyTags));
          },
          py::kw_only(), py::arg("indent") = false, py::arg("declaration") = true,
          py::arg("latin1") = false, py::arg("full_empty_tags") = false, "fields.to_xml().")
      .def("__repr__", [](const MessageRef& r) {
        const mxMessage& msg = r.Get();
        return "<ovnet.Message " + std::string(1, MessageTypeLetter(msg)) +
               " code=" + std::to_string(msg.Code) + " context=" + std::to_string(msg.Context) +
               " sequence=" + std::to_string(msg.Sequence) + ">";
      });
}

}  // namespace ovnet::python
