#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "WireCases.h"
#include "support/TestSupport.h"
#include "utuMessage.h"

namespace ovnet {
namespace {

using namespace wire_cases;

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

INSTANTIATE_TEST_SUITE_P(Trees, WireEncodeTest, ::testing::ValuesIn(EncodeCases()),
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

class WireMalformedTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(WireMalformedTest, FailsWithAPlainErrorAndKeepsWhatWasDecoded) {
  const BadCase& c = GetParam();
  auto m = mxMessage::CreateBlank();
  EXPECT_THROW_MSG(m->Decode(c.body), std::runtime_error, c.message);
  EXPECT_EQ(Dump(m->Root()), c.decodedBefore);
}

INSTANTIATE_TEST_SUITE_P(Bodies, WireMalformedTest, ::testing::ValuesIn(MalformedCases()),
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
