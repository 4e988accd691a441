/*
 * Checks the exact text that GetXML and WriteXML produce from trees built in memory, without using
 * the reader. A table of small trees covers null, empty, CDATA and indented elements; separate
 * tests cover the lines before the root, a value that cannot be written, and appending to existing
 * text. The last test writes a long, deep tree and compares it with a result assembled
 * independently, character by character.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/TestSupport.h"
#include "utuFields.h"

namespace ovnet {
namespace {

struct WriteCase {
  const char* Title;
  // Gets the root already named, so a builder may rename it, as Example does.
  std::function<void(utField&)> Build;  // fills a root named A
  int Options;
  std::string Expected;
};

// A field with a name but no value is null, which is what the self-closed form stands for.
void Null(utField&) {}

// Setting "" makes the field non-null, so it is written with both tags under any of the options
// used here.
void EmptyText(utField& f) {
  f.SetAsText("");
}

// SYSMSG-like: a null root with an attribute and one valued child.
void Example(utField& f) {
  f.SetName("SYSMSG");
  f.AddAttribute("SignalName").SetAsText("ok");
  f.AddField("CODE").SetAsText("7");
}

// A valued root with nested children, a null leaf and two children of the same name.
void Nested(utField& f) {
  // The text is set on a field that also gets children; when indented it stays directly behind the
  // start tag, and the line break follows it.
  f.SetAsText("t");
  utField& c = f.AddField("C");
  c.AddField("D");
  c.AddField("E").SetAsText("x");
  f.AddField("C");
}

// Replacement does not recognise references already in a value: "&amp;" in an attribute comes out
// as "&amp;amp;". In the attribute CDATA row the outer wrapper is removed first, leaving a]]>b,
// and its > is then replaced like any other.
const WriteCase kWriteCases[] = {
    {"null is self-closed", Null, 0, "<A/>"},
    {"null with full empty tags", Null, xoFullEmptyTags, "<A></A>"},
    {"null indented", Null, xoIndent, "<A/>\r\n"},
    {"null indented with full empty tags", Null, xoIndent | xoFullEmptyTags, "<A></A>\r\n"},
    {"empty text has both tags", EmptyText, 0, "<A></A>"},
    {"empty text indented", EmptyText, xoIndent, "<A></A>\r\n"},
    {"element text: only & and < are replaced",
     [](utField& f) { f.SetAsText(" a&b<c>d \"q\" 'x' \x93y\x94 "); }, 0,
     "<A> a&amp;b&lt;c>d \"q\" 'x' \x93y\x94 </A>"},
    {"attribute values: every special byte is one reference",
     [](utField& f) {
       f.AddAttribute("v").SetAsText("&\"\x93\x94<>'&amp;");
       f.AddAttribute("n");  // null
     },
     0, "<A v=\"&amp;&quot;&ldquo;&rdquo;&lt;&gt;&apos;&amp;amp;\" n=\"\"/>"},
    {"attribute CDATA mark is not used",
     [](utField& f) { f.AddAttribute("c").SetAsText("<![CDATA[a]]>b]]>"); }, 0,
     "<A c=\"a]]&gt;b\"/>"},
    {"CDATA value is not replaced", [](utField& f) { f.SetAsText("<![CDATA[a<b&c]]>"); }, 0,
     "<A><![CDATA[a<b&c]]></A>"},
    {"null CDATA with children writes an empty section",
     [](utField& f) {
       f.SetCDATA(true);
       f.AddField("B");
     },
     0, "<A><![CDATA[]]><B/></A>"},
    {"null CDATA without children is self-closed", [](utField& f) { f.SetCDATA(true); }, 0, "<A/>"},
    {"integer value", [](utField& f) { f.SetAsInteger(-5); }, 0, "<A>-5</A>"},
    {"names are written as they are", [](utField& f) { f.SetName("a&<b"); }, 0, "<a&<b/>"},
    {"example tree, printing options", Example, xoIndent | xoNoDeclaration,
     "<SYSMSG SignalName=\"ok\">\r\n  <CODE>7</CODE>\r\n</SYSMSG>\r\n"},
    {"nested, unindented", Nested, 0, "<A>t<C><D/><E>x</E></C><C/></A>"},
    {"nested, indented", Nested, xoIndent,
     "<A>t\r\n  <C>\r\n    <D/>\r\n    <E>x</E>\r\n  </C>\r\n  <C/>\r\n</A>\r\n"},
    {"nested, indented with full empty tags", Nested, xoIndent | xoFullEmptyTags,
     "<A>t\r\n  <C>\r\n    <D></D>\r\n    <E>x</E>\r\n  </C>\r\n  <C></C>\r\n</A>\r\n"},
};

TEST(XmlWriter, WritesElementsByTheRules) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.Title);
    utField f;
    // Must come before Build, or it would undo the name a builder sets.
    f.SetName("A");
    c.Build(f);
    EXPECT_EQ(f.GetXML(c.Options | xoNoDeclaration, xdLatin1), c.Expected);
  }
}

TEST(XmlWriter, DeclarationAndStylesheetLines) {
  utField f;
  f.SetName("A");
  // The declaration ends with a line break even without xoIndent, while the root element does not.
  EXPECT_EQ(f.GetXML(0, xdVersion), "<?xml version=\"1.0\"?>\r\n<A/>");
  EXPECT_EQ(f.GetXML(xoIndent, xdLatin1, "s.xsl"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?>\r\n"
            "<A/>\r\n");
  // xoNoDeclaration drops the stylesheet line along with the declaration, although a stylesheet is
  // passed.
  EXPECT_EQ(f.GetXML(xoNoDeclaration, xdVersion, "s.xsl"), "<A/>");
}

TEST(XmlWriter, CdataTerminatorInAValueFailsTheWholeDocument) {
  utField f;
  f.SetName("R");
  f.AddField("OK").SetAsText("fine");
  f.AddField("B").SetAsText("<![CDATA[x]]>");
  // The new text contains the terminator, which would end the section after "a", so the writer
  // throws instead of returning text. The valid sibling OK does not lead to a partial result.
  f.Field("B").SetAsText("a]]>b");  // keeps the mark
  EXPECT_THROW_MSG(f.GetXML(xoIndent, xdLatin1), std::runtime_error,
                   "Invalid Character Sequence: ]]> in CDATA tag B");
}

TEST(XmlWriter, WriteXmlAppendsAtItsDepth) {
  utField f;
  f.SetName("A");
  f.AddField("B").SetAsText("1");
  // Starts non-empty to show that WriteXML adds to the string and does not clear it. Depth 1 puts
  // two blanks before A and four before B.
  std::string stream = "x";
  f.WriteXML(1, stream, xoIndent);
  EXPECT_EQ(stream, "x  <A>\r\n    <B>1</B>\r\n  </A>\r\n");
}

// Texts longer than the writer's pieces, special bytes on every kind of boundary, names of
// every length class and indentation deeper than a few levels are written whole.
TEST(XmlWriter, LongTextsNamesAndDepthsAreWrittenWhole) {
  std::string text, attribute, textOut, attributeOut;
  // 9000 characters pass the multiples 4096 and 8192. Special bytes sit on both sides of each
  // multiple of 16 and 4096, and i % 7 picks which: positions 4094 to 4097 get \x94, &, < and ".
  for (int i = 0; i < 9000; ++i) {
    const bool special =
        i % 16 == 15 || i % 16 == 0 || i % 4096 < 2 || i % 4096 > 4093 || i % 97 == 0;
    const char c = special ? "&<\"'>\x93\x94"[i % 7] : static_cast<char>('a' + i % 26);
    text += c;
    attribute += c;
    // In element text only & and < are replaced; the other five special bytes must pass through
    // unchanged.
    textOut += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
    switch (c) {
      case '&':
        attributeOut += "&amp;";
        break;
      case '<':
        attributeOut += "&lt;";
        break;
      case '>':
        attributeOut += "&gt;";
        break;
      case '"':
        attributeOut += "&quot;";
        break;
      case '\'':
        attributeOut += "&apos;";
        break;
      case '\x93':
        attributeOut += "&ldquo;";
        break;
      case '\x94':
        attributeOut += "&rdquo;";
        break;
      default:
        attributeOut += c;
    }
  }
  utField root;
  root.SetName("R");
  utField* f = &root;
  std::string expected = "<R>\r\n";
  std::string closing = "</R>\r\n";
  // Names grow from 3 to 36 characters and indentation from 2 to 24 blanks. Each end tag is put in
  // front of closing, so the innermost one comes first.
  for (int depth = 1; depth <= 12; ++depth) {
    const std::string name(static_cast<size_t>(depth * 3), static_cast<char>('A' + depth));
    const std::string indent(2 * static_cast<size_t>(depth), ' ');
    f = &f->AddField(name);
    expected += indent + "<" + name + ">\r\n";
    closing = indent + "</" + name + ">\r\n" + closing;
  }
  f->AddField("T").SetAsText(text);
  f->AddField("V").AddAttribute("v").SetAsText(attribute);
  // T and V lie at depth 13, below the twelve nested elements, with two blanks per level.
  const std::string indent(26, ' ');
  expected +=
      indent + "<T>" + textOut + "</T>\r\n" + indent + "<V v=\"" + attributeOut + "\"/>\r\n";
  EXPECT_EQ(root.GetXML(xoIndent | xoNoDeclaration, xdLatin1), expected + closing);
}

}  // namespace
}  // namespace ovnet
