#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"
#include "utuMessage.h"

namespace ovnet {
namespace {

// A number field: right-aligned in 10 characters.
std::string Num(long long value) {
  std::string s = std::to_string(value);
  return std::string(10 - s.size(), ' ') + s;
}

// A node record around a ready-made body.
std::string Node(unsigned char lead, const std::string& name, const std::string& body) {
  return std::string(1, static_cast<char>(lead)) + name + Num(static_cast<long long>(body.size())) +
         body;
}

// A body from its value text, attribute records and child records.
std::string Body(const std::string& value, const std::string& attributes = {},
                 const std::string& children = {}) {
  return Num(static_cast<long long>(value.size())) + value +
         Num(static_cast<long long>(attributes.size())) + attributes +
         Num(static_cast<long long>(children.size())) + children;
}

std::string Attr(unsigned char lead, const std::string& name, const std::string& value) {
  return std::string(1, static_cast<char>(lead)) + name +
         Num(static_cast<long long>(value.size())) + value;
}

// Everything the wire carries about a tree, in one comparable text.
void Dump(const utField& f, std::string& out, int depth = 0) {
  out += std::string(static_cast<size_t>(depth) * 2, ' ') + f.Name();
  out += f.IsNull() ? " null" : " [" + f.AsText() + "]";
  if (f.IsCDATA()) out += " cdata";
  for (const utAttribute& a : f.AttributeList())
    out += " @" + a.Name() + (a.IsNull() ? "=null" : "=[" + a.AsText() + "]");
  out += "\n";
  for (const utField& c : f.Children()) Dump(c, out, depth + 1);
}

std::string Dump(const utField& f) {
  std::string out;
  Dump(f, out);
  return out;
}

// The worked example: SYSMSG (null) with SignalName=ok and a child CODE holding 7.
const std::string kExample = std::string("\x86") + "SYSMSG" + "        99" +  // lead, name, body
                             "         0" +                                   // value length
                             "        23" +                                   // attribute block
                             "\x0A" + "SignalName" + "         2" + "ok" +    // attribute
                             "        46" +                                   // child block
                             "\x04" + "CODE" + "        31" +                 // child head
                             "         1" + "7" + "         0" + "         0";

const std::string kEmptySysmsg =
    std::string("\x86") + "SYSMSG" + "        30" + "         0" + "         0" + "         0";

struct EncodeCase {
  const char* what;
  std::function<void(utField&)> build;
  std::string wire;
};
void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.what;
}

class WireEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(WireEncodeTest, EncodesToTheBytesAndDecodesBack) {
  const EncodeCase& c = GetParam();
  auto m = mxMessage::CreateBlank();
  c.build(m->Root());
  const std::string wire = m->Encode();
  EXPECT_EQ(wire, c.wire);

  auto back = mxMessage::CreateBlank();
  back->Decode(wire);
  auto expected = mxMessage::CreateBlank();
  expected->Root().Assign(m->Root());
  // Attributes arrive without their CDATA mark; integers arrive as text.
  EXPECT_EQ(Dump(back->Root()), Dump(expected->Root()));
  EXPECT_EQ(back->Encode(), wire);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, WireEncodeTest,
    ::testing::Values(
        EncodeCase{"null root", [](utField&) {}, kEmptySysmsg},
        EncodeCase{"empty text root", [](utField& r) { r.SetAsText(""); },
                   Node(0x06, "SYSMSG", Body(""))},
        EncodeCase{"worked example",
                   [](utField& r) {
                     r.AddAttribute("SignalName").SetAsText("ok");
                     r.AddField("CODE").SetAsText("7");
                   },
                   kExample},
        EncodeCase{"CDATA field",
                   [](utField& r) { r.AddField("X").SetAsText("<![CDATA[a<b]]>"); },
                   Node(0x86, "SYSMSG",
                        Body("", "", Node(0x01, "X", Body("<![CDATA[a<b]]>"))))},
        EncodeCase{"empty CDATA field",
                   [](utField& r) { r.AddField("X").SetAsText("<![CDATA[]]>"); },
                   Node(0x86, "SYSMSG", Body("", "", Node(0x01, "X", Body("<![CDATA[]]>"))))},
        EncodeCase{"integer travels as text",
                   [](utField& r) { r.AddField("N").SetAsInteger(42); },
                   Node(0x86, "SYSMSG", Body("", "", Node(0x01, "N", Body("42"))))},
        EncodeCase{"null and empty attributes and children",
                   [](utField& r) {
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
                     r.AddAttribute("z").SetAsText("1");
                     r.AddAttribute("y").SetAsText("2");
                     r.AddField("MESSAGE").SetAsText("first");
                     utField& second = r.AddField("MESSAGE");
                     second.AddField("inner").SetAsText("x;y\r\n\xE3");
                   },
                   Node(0x06, "SYSMSG",
                        Body("v", Attr(0x01, "z", "1") + Attr(0x01, "y", "2"),
                             Node(0x07, "MESSAGE", Body("first")) +
                                 Node(0x87, "MESSAGE",
                                      Body("", "", Node(0x05, "inner", Body("x;y\r\n\xE3"))))))},
        EncodeCase{"127-character names",
                   [](utField& r) {
                     r.AddField(std::string(127, 'f'));
                     r.AddAttribute(std::string(127, 'a')).SetAsText("v");
                   },
                   Node(0x86, "SYSMSG",
                        Body("", Attr(0x7F, std::string(127, 'a'), "v"),
                             Node(0xFF, std::string(127, 'f'), Body(""))))}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(WireEncode, WorkedExampleHas116Bytes) {
  EXPECT_EQ(kExample.size(), 116u);
  EXPECT_EQ(kEmptySysmsg.size(), 47u);
}

TEST(WireEncode, AttributeCDATATravelsBareAndArrivesUnmarked) {
  auto m = mxMessage::CreateBlank();
  m->Root().AddAttribute("a").SetAsText("<![CDATA[x<y]]>");
  ASSERT_TRUE(m->Root().Attribute("a").IsCDATA());
  const std::string wire = m->Encode();
  EXPECT_EQ(wire, Node(0x86, "SYSMSG", Body("", Attr(0x01, "a", "x<y"))));

  auto back = mxMessage::CreateBlank();
  back->Decode(wire);
  EXPECT_EQ(back->Root().Attribute("a").AsText(), "x<y");
  EXPECT_FALSE(back->Root().Attribute("a").IsCDATA());
}

TEST(WireEncode, FieldCDATAArrivesMarked) {
  auto back = mxMessage::CreateBlank();
  back->Decode(Node(0x86, "SYSMSG", Body("", "", Node(0x01, "X", Body("<![CDATA[a<b]]>")))));
  const utField& x = back->Root().Field("X");
  EXPECT_EQ(x.AsText(), "a<b");
  EXPECT_TRUE(x.IsCDATA());
}

TEST(WireEncode, Errors) {
  utField f;
  f.SetName("F");
  f.AddField(std::string(128, 'n'));
  EXPECT_THROW_MSG(f.Encode(), std::runtime_error,
                   "Field name '" + std::string(128, 'n') +
                       "' is longer than 127 characters and cannot be encoded.");

  utField g;
  g.SetName("G");
  g.AddAttribute("a").SetName(std::string(130, 'a'));  // renamed past the quota
  EXPECT_THROW_MSG(g.Encode(), std::runtime_error,
                   "Attribute name '" + std::string(130, 'a') +
                       "' is longer than 127 characters and cannot be encoded.");

  utField h;
  h.SetName("H");
  h.AddField("C").SetAsText("<![CDATA[a]]>b]]>");
  // A failed EncodeTo leaves what the buffer held before.
  std::string out = "keep";
  EXPECT_THROW(h.EncodeTo(out), std::runtime_error);
  EXPECT_EQ(out, "keep");
}

// A node's attributes come first, then its children, then its own value: with several
// CDATA-marked values holding "]]>", the first in that order is the one named.
TEST(WireEncode, CdataTerminatorErrorNamesTheFirstInEncodingOrder) {
  const std::string bad = "<![CDATA[a]]>b]]>", good = "<![CDATA[a]]>";
  struct Case {
    std::vector<std::pair<const char*, std::string>> values;  // dotted path under R, text
    const char* named;
  } cases[] = {
      {{{"C", bad}}, "C"},
      {{{"P", bad}, {"P.C", good}}, "P"},
      {{{"P", bad}, {"P.C", bad}}, "C"},    // the child before its parent
      {{{"P", bad}, {"P.C.G", bad}}, "G"},  // the deepest first
      {{{"P", bad}, {"Q", bad}}, "P"},      // siblings in order
      {{{"P.C1", bad}, {"P.C2", bad}}, "C1"},
      {{{"P", bad}, {"P.@a", bad}, {"P.C", good}}, "P"},  // attributes travel bare
  };
  for (const Case& c : cases) {
    utField root;
    root.SetName("R");
    std::string shape;
    for (const auto& [path, text] : c.values) {
      root.FindPath(path, true)->SetAsText(text);
      shape += std::string(path) + (text == bad ? "! " : " ");
    }
    SCOPED_TRACE(shape);
    EXPECT_THROW_MSG(root.Encode(), std::runtime_error,
                     std::string("Invalid Character Sequence: ]]> in CDATA tag ") + c.named);
  }
}

TEST(WireEncode, EncodeToAppends) {
  utField f;
  f.SetName("SYSMSG");
  std::string out = "head";
  f.EncodeTo(out);
  EXPECT_EQ(out, "head" + kEmptySysmsg);
}

TEST(WireDecode, ValueLengthDecidesOverNullBit) {
  // Bit 7 says null, but a value of non-zero length is always set.
  auto m = mxMessage::CreateBlank();
  m->Decode(Node(0x86, "SYSMSG", Body("", "", Node(0x81, "c", Body("x")))));
  EXPECT_EQ(Dump(m->Root()), "SYSMSG null\n  c [x]\n");
}

TEST(WireDecode, NullAttributeSkipsItsBytes) {
  auto m = mxMessage::CreateBlank();
  m->Decode(Node(0x86, "SYSMSG", Body("", Attr(0x81, "a", "zz") + Attr(0x01, "b", "v"))));
  EXPECT_TRUE(m->Root().Attribute("a").IsNull());
  EXPECT_EQ(m->Root().Attribute("b").AsText(), "v");
}

TEST(WireDecode, ShortBodiesLeaveTheRootAlone) {
  for (const std::string& body : {std::string(), std::string("\x86")}) {
    auto m = mxMessage::CreateBlank();
    m->Root().SetAsText("kept");
    m->Decode(body);
    EXPECT_EQ(Dump(m->Root()), "SYSMSG [kept]\n");
  }
}

TEST(WireDecode, AddsToWhatTheRootHolds) {
  auto m = mxMessage::CreateBlank();
  m->Root().AddField("old");
  m->Decode(Node(0x84, "ROOT", Body("", "", Node(0x83, "new", Body("")))));
  EXPECT_EQ(Dump(m->Root()), "ROOT null\n  old null\n  new null\n");
}

TEST(WireDecode, IgnoresBytesAfterTheRootRecordAndHonoursStartAndEnd) {
  const std::string text = "xx" + kExample + "trailing";
  auto m = mxMessage::CreateBlank();
  m->Decode(text, 2, text.size());
  EXPECT_EQ(Dump(m->Root()), "SYSMSG null @SignalName=[ok]\n  CODE [7]\n");
}

TEST(WireDecode, NumberFieldsMayHoldLeadingZeros) {
  std::string wire = kEmptySysmsg;
  wire.replace(7, 10, "0000000030");
  auto m = mxMessage::CreateBlank();
  EXPECT_NO_THROW(m->Decode(wire));
}

// ---- malformed bodies ----

std::string InvalidAt(size_t position) {
  return "Invalid message body at position " + std::to_string(position) + ".";
}

struct BadCase {
  const char* what;
  std::string body;
  std::string message;
  std::string decodedBefore;  // Dump of the root after the failure
};
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.what;
}

class WireMalformedTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(WireMalformedTest, FailsWithAPlainErrorAndKeepsWhatWasDecoded) {
  const BadCase& c = GetParam();
  auto m = mxMessage::CreateBlank();
  EXPECT_THROW_MSG(m->Decode(c.body), std::runtime_error, c.message);
  EXPECT_EQ(Dump(m->Root()), c.decodedBefore);
}

// Root record head: lead, "SYSMSG", body length = 17 bytes; the body starts at position 18.
const std::string kHead = std::string("\x86") + "SYSMSG" + Num(0);
const std::string kNul(1, '\0');
const std::string kChild1 = Node(0x02, "c1", Body("one"));  // 46 bytes

INSTANTIATE_TEST_SUITE_P(
    Bodies, WireMalformedTest,
    ::testing::Values(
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
                kHead + Num(0) + Num(0) + Num(46 + 41) + kChild1 + kNul + Num(500) + Num(0) +
                    Num(0) + Num(0),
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
                kHead + Num(0) + Num(0) + Num(41) + kNul + Num(30) + Num(0) + Num(0) + Num(1) +
                    kNul + "garbage",
                InvalidAt(79), "SYSMSG null\n   []\n"}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(WireDecode, ModelErrorsStopTheDecoding) {
  auto m = mxMessage::CreateBlank();
  const std::string twice = Attr(0x01, "a", "1") + Attr(0x01, "a", "2");
  EXPECT_THROW_MSG(
      m->Decode(kHead + Num(0) + Num(static_cast<long long>(twice.size())) + twice + Num(0)),
      EAttributeError, "Attribute 'a' already exists.");
  EXPECT_EQ(Dump(m->Root()), "SYSMSG null @a=[1]\n");

  auto n = mxMessage::CreateBlank();
  EXPECT_THROW(n->Decode(Node(0x86, "SYSMSG", Body("", "", Node(0x03, "a;b", Body(""))))),
               EFieldError);
}

// A body with a bit of everything, for the sweeps below.
std::string SampleBody() {
  auto m = mxMessage::CreateBlank();
  utField& r = m->Root();
  r.AddAttribute("SignalName").SetAsText("ok");
  r.AddAttribute("n");
  utField& a = r.AddField("A");
  a.SetAsText("<![CDATA[x]]>");
  a.AddAttribute("k").SetAsText("v");
  a.AddField("B").AddField("C").SetAsText("deep");
  r.AddField("D").SetAsText("");
  return m->Encode();
}

bool IsDecodeError(const std::string& what) {
  return what.rfind("Invalid message body at position ", 0) == 0 ||
         what.find("' is not a valid integer value") != std::string::npos;
}

// Every prefix of a valid body, whether cut from the text or only by the end position,
// decodes or fails with a decode error: never a crash, hang or stray read (the sanitizer
// build runs this too).
TEST(WireDecode, TruncatedAtEveryOffset) {
  const std::string body = SampleBody();
  for (size_t k = 0; k <= body.size(); ++k) {
    for (bool cutText : {true, false}) {
      SCOPED_TRACE("k=" + std::to_string(k) + (cutText ? " cut text" : " cut end"));
      // A copy of exactly k bytes, so that any read past the prefix is caught.
      const std::string prefix = body.substr(0, k);
      auto m = mxMessage::CreateBlank();
      try {
        if (cutText)
          m->Decode(prefix);
        else
          m->Decode(body, 0, k);
        // A prefix that ends inside the root's head only names the root.
        EXPECT_TRUE(k <= 1 || (k >= 7 && k <= 17) || k == body.size()) << "decoded a prefix";
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(IsDecodeError(e.what())) << e.what();
      }
    }
  }
}

// Every byte replaced by a few hostile values: decoding either succeeds or raises one of
// the library's errors.
TEST(WireDecode, CorruptedAtEveryOffset) {
  const std::string body = SampleBody();
  const char replacements[] = {'-', '9', 'x', ' ', '\0', '\x7F', '\xFF'};
  for (size_t i = 0; i < body.size(); ++i) {
    for (char c : replacements) {
      std::string bad = body;
      bad[i] = c;
      auto m = mxMessage::CreateBlank();
      try {
        m->Decode(bad);
      } catch (const std::runtime_error&) {
        // Any of the library's errors will do; reaching here without a crash is the point.
      }
    }
  }
}

// A chain of nested fields depth levels below the root.
std::unique_ptr<mxMessage> Chain(int depth) {
  auto m = mxMessage::CreateBlank();
  utField* f = &m->Root();
  for (int i = 0; i < depth; ++i) f = &f->AddField("n");
  return m;
}

TEST(WireDecode, NestingDepthIsBounded) {
  const std::string deepest = Chain(2000)->Encode();
  auto ok = mxMessage::CreateBlank();
  EXPECT_NO_THROW(ok->Decode(deepest));
  EXPECT_EQ(ok->Encode(), deepest);

  const std::string tooDeep = Chain(2001)->Encode();
  auto bad = mxMessage::CreateBlank();
  // The root's record head and blocks take 47 bytes, each level 42 more (lead, name "n",
  // body length, three block lengths); the refused record follows the 2000th level.
  const size_t refusedAt = 47 + 2000 * 42 + 1;
  EXPECT_THROW_MSG(bad->Decode(tooDeep), std::runtime_error, InvalidAt(refusedAt));
}

}  // namespace
}  // namespace ovnet
