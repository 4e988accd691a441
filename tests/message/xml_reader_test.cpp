/*
 * Exercises utField::LoadXML: short documents are parsed into a field tree, which is checked field
 * by field or as the text GetXML writes back. The table of valid documents goes through Read and
 * Written, so its rows depend on the writer as well as the reader. Error cases compare the whole
 * message, including excerpt and position where it has them. The remaining tests cover what a
 * failed load leaves behind, the nesting limit, loading into a field that already has content, and
 * a trip from tree to text and back.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"
#include "utuFields.h"

namespace ovnet {
namespace {

// The tree as compact XML: names, attributes, null/empty and CDATA marks all show.
std::string Written(const utField& f) {
  // Without xoIndent the writer adds no line breaks or indentation, so one string comparison
  // covers the whole tree.
  return f.GetXML(xoNoDeclaration, xdLatin1);
}

// A parse error leaves as LoadXML's exception, so a row that uses this must be a document that
// loads.
std::string Read(const std::string& text) {
  utField f;
  f.LoadXML(text, true);
  return Written(f);
}

// Tree is in the writer's form, not the input's: attribute values come out in double quotes, <B/>
// is a null field and <B></B> an empty text.
struct ReadCase {
  const char* Title;
  std::string Text;
  std::string Tree;  // written back with options 0
};

// Element text is stored undecoded: "x &amp; y" keeps its five-character reference, and the writer
// then replaces its & again, giving "x &amp;amp; y". In the tab row the whole of "A\tx='1'"
// becomes the element name, because no space ends it.
const ReadCase kReadCases[] = {
    {"root with attribute, self-closed and valued children",
     "<A x=\"1\"><B/><B>  hi \r\n there\t</B></A>", "<A x=\"1\"><B/><B>hi \r\n there</B></A>"},
    {"declaration and anything before the first < are skipped; so is text after the root",
     "junk <?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<A>t</A> tail <B>", "<A>t</A>"},
    {"a self-closed root gets the empty text", "<A/>", "<A></A>"},
    {"self-closed with a blank before the slash", "<A><B x='1' /></A>", "<A><B x=\"1\"/></A>"},
    {"start and end tags without text give the empty text", "<A><B></B></A>", "<A><B></B></A>"},
    {"CDATA section is trimmed and marked", "<A><![CDATA[  a<b&c ]]></A>",
     "<A><![CDATA[a<b&c]]></A>"},
    {"CDATA before children", "<A><![CDATA[v]]>\r\n  <B/></A>", "<A><![CDATA[v]]><B/></A>"},
    {"entities in element text are kept", "<A>x &amp; y</A>", "<A>x &amp;amp; y</A>"},
    {"only the text before the first child is read", "<A>t<B/>u<C/>v</A>", "<A>t<B/><C/></A>"},
    {"a comment before a start tag or an end tag is skipped",
     "<!-- head --><A><!-- a --><B/><!-- b --></A>", "<A><B/></A>"},
    {"attributes with blanks around = and either delimiter",
     "<A  a = \"x'y\"   b='say \"hi\"' c=\"\" d  =  'z'>v</A>",
     "<A a=\"x&apos;y\" b=\"say &quot;hi&quot;\" c=\"\" d=\"z\">v</A>"},
    {"only a space separates the name from the attributes", "<A\tx='1'/>", "<A\tx='1'></A\tx='1'>"},
    {"repeated names keep document order", "<A><M>1</M><M>2</M><N/><M>3</M></A>",
     "<A><M>1</M><M>2</M><N/><M>3</M></A>"},
    {"a blank before > ends the name of an element with text", "<A ><B >t</B></A>",
     "<A><B>t</B></A>"},
    {"blanks around the name of a self-closed tag are trimmed", "<A>< B /><C\t/></A>",
     "<A><B/><C/></A>"},
    {"end tags return to the parent at every depth", "<A><B><C>c</C></B><D>d</D></A>",
     "<A><B><C>c</C></B><D>d</D></A>"},
};

TEST(XmlReader, ReadsDocumentsIntoTrees) {
  for (const ReadCase& c : kReadCases) {
    // Names the failing row; the loop still runs the later ones, since EXPECT_EQ does not stop the
    // test.
    SCOPED_TRACE(c.Title);
    EXPECT_EQ(Read(c.Text), c.Tree);
  }
}

TEST(XmlReader, ReadsTheExampleDocument) {
  utField f;
  f.LoadXML("<A id=\"7\"><B/><B> two </B></A>", true);
  EXPECT_EQ(f.Name(), "A");
  EXPECT_EQ(f.Attribute("id").AsText(), "7");
  // An ASSERT, because the next line dereferences begin(), which needs at least one child.
  ASSERT_EQ(f.Fields().Count(), 2);
  const utField& first = *f.Children().begin();
  EXPECT_TRUE(first.IsNull());
  EXPECT_EQ(first.Parent(), &f);
  // With two children named B, lookup by name gives the second one here; the null first B is
  // reached only through Children().
  EXPECT_EQ(f.Field("B").AsText(), "two");
  EXPECT_FALSE(f.Field("B").IsCDATA());
}

TEST(XmlReader, DecodesTheSevenReferencesOfAttributeValues) {
  struct Case {
    std::string Value, Stored;
  };
  // References are replaced in passes over the whole value, so one pass can complete a reference
  // for a later one: "a&amp;quot;b" becomes "a&quot;b" and then a"b. A pass does not rescan its
  // own output, which is why "&amp;amp;" ends as "&amp;". Unknown, upper-case, numeric and
  // unterminated references stay as they are.
  const Case cases[] = {
      {"&lt;&gt;&amp;&apos;&quot;&ldquo;&rdquo;", "<>&'\"\x93\x94"},
      {"a&amp;quot;b", "a\"b"},  // "&amp;" is replaced before "&quot;"
      {"&amp;ldquo;&amp;apos;", "\x93'"},
      {"&amp;lt;&amp;gt;", "&lt;&gt;"},  // ... but after "&lt;" and "&gt;"
      {"&amp;amp;", "&amp;"},
      {"&amp;amp;quot;", "&amp;quot;"},
      {"&amp;&amp;quot;", "&\""},
      {"& &x; &LT; &lt &#65;", "& &x; &LT; &lt &#65;"},
      {"&&lt;", "&<"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    utField f;
    // The value sits between single quotes inside a tag, so a case must not contain a literal ' or
    // >.
    f.LoadXML("<A v='" + c.Value + "'/>", true);
    EXPECT_EQ(f.Attribute("v").AsText(), c.Stored);
  }
}

TEST(XmlReader, CdataAttributeValueIsUnwrappedAndMarked) {
  utField f;
  // A literal ">" would end the tag: the section's end comes as a reference.
  f.LoadXML("<A v=\"<![CDATA[x]]&gt;\"/>", true);
  // Once &gt; is decoded the value reads <![CDATA[x]]>; the wrapper is then taken off and survives
  // only as the mark.
  EXPECT_EQ(f.Attribute("v").AsText(), "x");
  EXPECT_TRUE(f.Attribute("v").IsCDATA());
}

struct ErrorCase {
  std::string Text;
  std::string Message;
};

// Positions count from 1, so input that ends too early reports its length plus one: "<A>" gives 4.
// Position 0 means that no further < was found. A mismatched end tag is reported at its own <, and
// its name is compared untrimmed, so "A " does not match "A".
TEST(XmlReader, ReportsErrorsWithExcerptAndPosition) {
  // Long enough for the excerpt to be cut at 50. In the last case position 44 is the first x, so
  // the excerpt starts at character 24 and holds 17 blanks, "<A>" and 30 x.
  const std::string x100(100, 'x');
  const ErrorCase cases[] = {
      {"<?xml version=\"1.0\"<A/>", "Missing ?> in xml declaration."},
      {"<A></B>", "Opening and closing tags don't match A B near <A></B>Error position=4"},
      {"<A><B></A></B>",
       "Opening and closing tags don't match B A near <A><B></A></B>Error position=7"},
      {"<A></A >", "Opening and closing tags don't match A A  near <A></A >Error position=4"},
      {"<AB>t</A>", "Opening and closing tags don't match AB A near <AB>t</A>Error position=6"},
      {"<A><B>t</C></A>",
       "Opening and closing tags don't match B C near <A><B>t</C></A>Error position=8"},
      {"<A><B>t</BC></A>",
       "Opening and closing tags don't match B BC near <A><B>t</BC></A>Error position=8"},
      {"", "Missing < near Error position=0"},
      {"no tags", "Missing < near no tagsError position=0"},
      {"<A>", "Expected < when parsing text near <A>Error position=4"},
      {"<A><B>", "Expected < when parsing text near <A><B>Error position=7"},
      {"<A>t<B/>", "Missing < near <A>t<B/>Error position=0"},
      {"<A>x</A", "Missing > near <A>x</AError position=5"},
      {"<A x='1'", "Missing > near <A x='1'Error position=1"},
      {"<A><!-- x", "Missing comment terminator --> near <A><!-- xError position=4"},
      {"<A><!-- x -->", "Missing < near <A><!-- x -->Error position=0"},
      {"<!-- a --><!-- b --><A/>",
       "missing = when parsing attributes near <!-- a --><!-- b --><A/>Error position=21"},
      {"<A><![CDATA[x</A>",
       "Expected ]]> when parsing CDATA section near <A><![CDATA[x</A>Error position=13"},
      {"<A b=\"1>", "Expected closing \" when parsing attributes near <A b=\"1>Error position=9"},
      {"<A b='1>", "Expected closing ' when parsing attributes near <A b='1>Error position=9"},
      {"<A b=1>", "missing value delimiter when parsing attributes near <A b=1>Error position=8"},
      {"<A b=  >", "missing value delimiter when parsing attributes near <A b=  >Error position=9"},
      {"<A b='1' c>", "missing = when parsing attributes near <A b='1' c>Error position=12"},
      {"<A b=\"1\" b=\"2\"/>",
       "Attribute 'b' already exists. near <A b=\"1\" b=\"2\"/>Error position=17"},
      {"<A;B/>", "Nome de campo n\xE3o pode conter o caractere \";\". near <A;B/>Error position=7"},
      // The excerpt starts 20 characters before the position and holds up to 50.
      {std::string(40, ' ') + "<A>" + x100, "Expected < when parsing text near " +
                                                std::string(17, ' ') + "<A>" + x100.substr(0, 30) +
                                                "Error position=44"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.Text);
    utField f;
    EXPECT_THROW_MSG(f.LoadXML(c.Text, true), std::runtime_error, c.Message);
  }
}

// A failed load is not rolled back. The input ends inside C, yet everything read up to D stays in
// the tree, so a caller learns of the failure from the exception alone. The closing tags of C and
// A below come from the writer.
TEST(XmlReader, KeepsWhatWasReadBeforeAnError) {
  utField f;
  EXPECT_THROW(f.LoadXML("<A x=\"1\"><B>b</B><C><D/>", true), std::runtime_error);
  EXPECT_EQ(Written(f), "<A x=\"1\"><B>b</B><C><D/></C></A>");
}

// A hostile request file must not nest deep enough to overflow the stack of the recursive
// tree walks (printing, freeing): the reader stops where the wire reader does.
TEST(XmlReader, NestingDepthIsBounded) {
  // The depth counts the n elements only; the root A comes on top of it.
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "<n>";
      close += "</n>";
    }
    return "<A>" + open + close + "</A>";
  };
  utField ok;
  // The limit itself is still accepted; one level more is the first refusal.
  EXPECT_NO_THROW(ok.LoadXML(nested(kMaxFieldDepth), true));

  const std::string tooDeep = nested(kMaxFieldDepth + 1);
  // "<A>" and each "<n>" take three characters, and the last 1 is there because positions count
  // from 1. With a limit of 2000 this is 3 + 6003 + 1 = 6007.
  const size_t position = 3 + 3 * (kMaxFieldDepth + 1) + 1;  // just after the refused tag
  utField bad;
  EXPECT_THROW_MSG(bad.LoadXML(tooDeep, true), std::runtime_error,
                   "Elements nested deeper than 2000 levels near " +
                       tooDeep.substr(position - 21, 50) +
                       "Error position=" + std::to_string(position));
  // Far beyond the limit the result is the same exception, so the depth of the tree does not
  // follow the depth of the input.
  EXPECT_THROW(bad.LoadXML(nested(300000), true), std::runtime_error);
}

TEST(XmlReader, ClearReplacesAndNoClearAccumulates) {
  utField f;
  f.LoadXML("<A y=\"0\"><B/></A>", true);
  // Without clearing, the root's name is replaced, while new attributes and children are added
  // after those already there.
  f.LoadXML("<C x=\"1\"><D>d</D></C>", false);
  EXPECT_EQ(Written(f), "<C y=\"0\" x=\"1\"><B/><D>d</D></C>");

  f.LoadXML("<E/>", true);
  EXPECT_EQ(Written(f), "<E></E>");

  // A document attribute that the field already has is the duplicate error.
  f.AddAttribute("z");
  EXPECT_THROW_MSG(f.LoadXML("<F z=''/>", false), std::runtime_error,
                   "Attribute 'z' already exists. near <F z=''/>Error position=10");
}

TEST(XmlReader, WrittenDocumentReadsBackToTheSameTree) {
  utField f;
  f.SetName("SYSMSG");
  // Holds all seven bytes that the writer replaces in attribute values, so each must be decoded
  // again on reading.
  f.AddAttribute("SignalName").SetAsText("a&b \"c\" 'd' <e> \x93q\x94");
  f.AddAttribute("Empty");
  f.SetAsText("root text");
  utField& list = f.AddField("LIST");
  for (int i = 0; i < 3; ++i) {
    utField& m = list.AddField("MESSAGE");
    m.SetAsInteger(i);
    m.AddAttribute("n").SetAsText(std::to_string(i));
  }
  // These two differ only in being null or empty: <NULL/> against <EMPTY></EMPTY>.
  list.AddField("NULL");
  list.AddField("EMPTY").SetAsText("");
  f.AddField("CDATA").SetAsText("<![CDATA[x < y && z]]>");
  // No & or < here: the writer would replace them, but the reader keeps references in element
  // text, so the value would not come back the same.
  f.AddField("TEXT").SetAsText("quotes \" ' and > stay");
  utField& deep = f.AddField("L1").AddField("L2").AddField("L3");
  deep.SetAsText("<![CDATA[]]>");
  deep.AddField("L4");

  // int{} gives the list entries one type, which the loop needs to deduce the list.
  for (int options : {0, int{xoIndent}, xoIndent | xoFullEmptyTags}) {
    SCOPED_TRACE(options);
    utField back;
    back.LoadXML(f.GetXML(options, xdLatin1), true);
    if ((options & xoFullEmptyTags) != 0) {
      // A null element written with both tags reads back as the empty text.
      EXPECT_TRUE(back.Field("LIST").Field("NULL").AsText().empty());
      EXPECT_FALSE(back.Field("LIST").Field("NULL").IsNull());
    } else {
      // Indentation leaves no trace in the tree, because element text is trimmed and text after
      // the first child is not read.
      EXPECT_EQ(Written(back), Written(f));
    }
  }
}

}  // namespace
}  // namespace ovnet
