/*
 * Builds byte strings in the wire format by hand and pairs them with the trees, or the errors,
 * they stand for. Small helpers nest from the inside out: attribute and child records are joined
 * into blocks, a body puts a length before each block, and a node record puts a lead byte, name
 * and body length before the body. The lead byte holds the name length in its low seven bits and
 * sets the high bit for a null value. Encode cases run from a tree-building function to expected
 * bytes, malformed cases from bytes to an error text and the partly decoded tree.
 */
#pragma once
// The wire codec's tables of trees and of malformed bodies, shared by its own tests and by
// the tests that hold other readers of the format to it.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "utuMessage.h"

namespace ovnet::wire_cases {

// A number field: right-aligned in 10 characters.
inline std::string Num(long long value) {
  // The text, sign included, must fit in 10 characters, since the padding is an unsigned
  // subtraction. 2147483647 fills the field exactly, and -5 becomes eight spaces and "-5".
  std::string s = std::to_string(value);
  return std::string(10 - s.size(), ' ') + s;
}

// A node record around a ready-made body.
inline std::string Node(unsigned char lead, const std::string& name, const std::string& body) {
  // The lead is not checked against the name, so the caller must keep them in step: 0x06 or 0x86
  // for SYSMSG, 0x01 or 0x81 for a one-letter name.
  return std::string(1, static_cast<char>(lead)) + name + Num(static_cast<long long>(body.size())) +
         body;
}

// A body from its value text, attribute records and child records.
inline std::string Body(const std::string& value, const std::string& attributes = {},
                        const std::string& children = {}) {
  // The order is fixed: value, attributes, children. An empty block still writes its length, so
  // the smallest body is 30 bytes and Body("one") is 33.
  return Num(static_cast<long long>(value.size())) + value +
         Num(static_cast<long long>(attributes.size())) + attributes +
         Num(static_cast<long long>(children.size())) + children;
}

// An attribute record has no body length or inner blocks: the value length follows the name
// directly. Attr(0x01, "a", "xx") is 1 + 1 + 10 + 2 = 14 bytes.
inline std::string Attr(unsigned char lead, const std::string& name, const std::string& value) {
  return std::string(1, static_cast<char>(lead)) + name +
         Num(static_cast<long long>(value.size())) + value;
}

// The worked example: SYSMSG (null) with SignalName=ok and a child CODE holding 7.
inline const std::string kExample = std::string("\x86") + "SYSMSG" +
                                    "        99" +  // lead, name, body
                                    "         0" +  // value length
                                    "        23" +  // attribute block
                                    "\x0A" + "SignalName" + "         2" + "ok" +  // attribute
                                    "        46" +                                 // child block
                                    "\x04" + "CODE" + "        31" +               // child head
                                    "         1" + "7" + "         0" + "         0";

// Null and empty text have the same 30-byte body. Only the lead tells them apart, 0x86 here
// against 0x06 for the empty text root.
inline const std::string kEmptySysmsg =
    std::string("\x86") + "SYSMSG" + "        30" + "         0" + "         0" + "         0";

struct EncodeCase {
  const char* what;
  // Receives the root to fill in. A root whose value is left unset must encode as null, even when
  // it gains attributes or children.
  std::function<void(utField&)> build;
  std::string wire;
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the struct. Failures then show the case's label instead of a dump of its bytes.
inline void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.what;
}

// Trees with the bytes the encoder must write for them.
inline std::vector<EncodeCase> EncodeCases() {
  // No builder names the root, yet each expected text begins with a SYSMSG record. CDATA values
  // travel with their markers, which count towards the value length.
  return {
      EncodeCase{"null root", [](utField&) {}, kEmptySysmsg},
      EncodeCase{"empty text root", [](utField& r) { r.SetAsText(""); },
                 Node(0x06, "SYSMSG", Body(""))},
      EncodeCase{"worked example",
                 [](utField& r) {
                   // Gives the 23-byte attribute block: lead 1, name 10, value length 10, value 2.
                   r.AddAttribute("SignalName").SetAsText("ok");
                   // The child's body is 10 + 1 + 10 + 10 = 31 bytes and its record 1 + 4 + 10 +
                   // 31 = 46. The root body is then 30 + 23 + 46 = 99.
                   r.AddField("CODE").SetAsText("7");
                 },
                 kExample},
      EncodeCase{"CDATA field", [](utField& r) { r.AddField("X").SetAsText("<![CDATA[a<b]]>"); },
                 Node(0x86, "SYSMSG", Body("", "", Node(0x01, "X", Body("<![CDATA[a<b]]>"))))},
      EncodeCase{"empty CDATA field", [](utField& r) { r.AddField("X").SetAsText("<![CDATA[]]>"); },
                 Node(0x86, "SYSMSG", Body("", "", Node(0x01, "X", Body("<![CDATA[]]>"))))},
      EncodeCase{"integer travels as text", [](utField& r) { r.AddField("N").SetAsInteger(42); },
                 Node(0x86, "SYSMSG", Body("", "", Node(0x01, "N", Body("42"))))},
      EncodeCase{"null and empty attributes and children",
                 [](utField& r) {
                   // Adding a member without a value leaves it null, hence lead 0x81. Setting
                   // empty text clears the null bit and gives 0x01.
                   r.AddAttribute("a");
                   r.AddAttribute("b").SetAsText("");
                   r.AddField("c");
                   r.AddField("d").SetAsText("");
                 },
                 Node(0x86, "SYSMSG",
                      Body("", Attr(0x81, "a", "") + Attr(0x01, "b", ""),
                           Node(0x81, "c", Body("")) + Node(0x01, "d", Body(""))))},
      EncodeCase{"order, repeated names, nesting",
                 [](utField& r) {
                   r.SetAsText("v");
                   // Added as z, then y, and expected in that order, so an encoder that sorts
                   // names would fail here.
                   r.AddAttribute("z").SetAsText("1");
                   r.AddAttribute("y").SetAsText("2");
                   r.AddField("MESSAGE").SetAsText("first");
                   utField& second = r.AddField("MESSAGE");
                   // The value is 6 bytes: the semicolon and line break go out unescaped, and \xE3
                   // counts as one byte.
                   second.AddField("inner").SetAsText("x;y\r\n\xE3");
                 },
                 Node(0x06, "SYSMSG",
                      Body("v", Attr(0x01, "z", "1") + Attr(0x01, "y", "2"),
                           Node(0x07, "MESSAGE", Body("first")) +
                               Node(0x87, "MESSAGE",
                                    Body("", "", Node(0x05, "inner", Body("x;y\r\n\xE3"))))))},
      EncodeCase{"127-character names",
                 [](utField& r) {
                   // 127 is the largest length seven bits can hold, so this null field's lead is
                   // 0xFF. The field is added before the attribute, but the attribute block still
                   // comes first on the wire.
                   r.AddField(std::string(127, 'f'));
                   r.AddAttribute(std::string(127, 'a')).SetAsText("v");
                 },
                 Node(0x86, "SYSMSG",
                      Body("", Attr(0x7F, std::string(127, 'a'), "v"),
                           Node(0xFF, std::string(127, 'f'), Body(""))))}};
}

// Positions count from 1. For a bad block or value length it is the start of that length field;
// for a name that overruns its block, it is the record's lead byte.
inline std::string InvalidAt(size_t position) {
  return "Invalid message body at position " + std::to_string(position) + ".";
}

struct BadCase {
  const char* what;
  // The whole text handed to the decoder, root record head included, not just a body.
  std::string body;
  std::string message;
  // Shows how far decoding got: a root value already read appears, as in "SYSMSG [v]", and so do
  // children finished before the failure.
  std::string decodedBefore;  // Dump of the root after the failure
};
inline void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.what;
}

// Root record head: lead, "SYSMSG", body length = 17 bytes; the body starts at position 18.
inline const std::string kHead = std::string("\x86") + "SYSMSG" + Num(0);
// The count constructor is needed because a "\0" literal would give an empty string. As a lead
// byte it means an empty name and a value that is not null.
inline const std::string kNul(1, '\0');
inline const std::string kChild1 = Node(0x02, "c1", Body("one"));  // 46 bytes

// Bodies the decoder must refuse, with its error and what it decoded before.
inline std::vector<BadCase> MalformedCases() {
  // With empty blocks the length fields start at 18, 28 and 38, and children at 48. After the
  // 46-byte first child the second starts at 94, so its body length is at 95. A length that is not
  // a number is quoted in the error; one that parses but does not fit gives a position. Literals
  // such as "\x01" "a" must stay split, or the hex escape would swallow the letter.
  return {
      BadCase{"letters in the value length", kHead + "   abc    " + Num(0) + Num(0),
              "'   abc    ' is not a valid integer value", "SYSMSG null\n"},
      BadCase{"value length cut short by the end of the text", kHead + "    ",
              "'    ' is not a valid integer value", "SYSMSG null\n"},
      BadCase{"attribute length missing", kHead + Num(0), "'' is not a valid integer value",
              "SYSMSG null\n"},
      BadCase{"value length past the end", kHead + "        12", InvalidAt(18), "SYSMSG null\n"},
      BadCase{"negative value length", kHead + Num(-5) + Num(0) + Num(0), InvalidAt(18),
              "SYSMSG null\n"},
      BadCase{"value length past the text", kHead + Num(2147483647) + Num(0) + Num(0),
              InvalidAt(18), "SYSMSG null\n"},
      BadCase{"value length beyond 32 bits", kHead + "9999999999" + Num(0) + Num(0),
              "'9999999999' is not a valid integer value", "SYSMSG null\n"},
      BadCase{"negative attribute block", kHead + Num(0) + Num(-1) + Num(0), InvalidAt(28),
              "SYSMSG null\n"},
      BadCase{"attribute block past the text", kHead + Num(1) + "v" + Num(99) + Num(0),
              InvalidAt(29), "SYSMSG [v]\n"},
      BadCase{"attribute name past its block",
              kHead + Num(0) + Num(5) + std::string("\x09") + "abcd" + Num(0), InvalidAt(38),
              "SYSMSG null\n"},
      BadCase{"attribute value past its block",
              kHead + Num(0) + Num(13) + Attr(0x01, "a", "xx") + Num(0), InvalidAt(40),
              "SYSMSG null\n"},
      BadCase{"negative attribute value length",
              kHead + Num(0) + Num(12) +
                  "\x01"
                  "a" +
                  Num(-1) + Num(0),
              InvalidAt(40), "SYSMSG null\n"},
      BadCase{"child block past the text", kHead + Num(0) + Num(0) + Num(1000) + kChild1,
              InvalidAt(38), "SYSMSG null\n"},
      BadCase{"negative child block", kHead + Num(0) + Num(0) + Num(-46) + kChild1, InvalidAt(38),
              "SYSMSG null\n"},
      BadCase{"second child's body past the block",
              kHead + Num(0) + Num(0) + Num(46 + 41) + kChild1 + kNul + Num(500) + Num(0) + Num(0) +
                  Num(0),
              InvalidAt(95), "SYSMSG null\n  c1 [one]\n"},
      BadCase{"second child's name past the block",
              kHead + Num(0) + Num(0) + Num(46 + 5) + kChild1 +
                  "\x7F"
                  "abcd",
              InvalidAt(94), "SYSMSG null\n  c1 [one]\n"},
      BadCase{"letters in a child's body length",
              kHead + Num(0) + Num(0) + Num(46 + 12) + kChild1 +
                  "\x01"
                  "c" +
                  "      xyz ",
              "'      xyz ' is not a valid integer value", "SYSMSG null\n  c1 [one]\n"},
      BadCase{"inner block past the child's body",
              kHead + Num(0) + Num(0) + Num(41) + kNul + Num(30) + Num(0) + Num(0) + Num(1) + kNul +
                  "garbage",
              InvalidAt(79), "SYSMSG null\n   []\n"}};
}

}  // namespace ovnet::wire_cases
