#include "utuFields.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/DecimalCommaLocale.h"
#include "support/TestSupport.h"

namespace ovnet {
namespace {

// The structure of a tree as one line: name, value, mark, attributes, children.
std::string Dump(const utField& f) {
  std::string out = "<" + f.Name();
  if (f.IsCDATA()) out += "!";
  out += f.IsNull() ? "" : "=" + f.AsText();
  for (const utAttribute& a : f.AttributeList())
    out += " @" + a.Name() + (a.IsCDATA() ? "!" : "") + (a.IsNull() ? "" : "=" + a.AsText());
  for (const utField& c : f.Children()) out += Dump(c);
  return out + ">";
}

// Runs first: nothing has chosen a mode yet, so the texts must be in local mode.
TEST(FormatMode, LocalModeUntilChosen) {
  EXPECT_EQ(MessageFormats().DecimalSeparator, ',');
  utValue v;
  v.SetValue(2.5);
  EXPECT_EQ(v.AsText(), "2,5");
}

TEST(FormatMode, ModeSetsOnlyTheTwoSeparators) {
  SetFormatMode(1);
  EXPECT_EQ(MessageFormats().DecimalSeparator, '.');
  EXPECT_EQ(MessageFormats().TimeSeparator, ':');
  const TFormatSettings locale = LocaleFormatSettings();
  EXPECT_EQ(MessageFormats().LongMonthNames, locale.LongMonthNames);
  SetFormatMode(0);
  EXPECT_EQ(MessageFormats().DecimalSeparator, ',');
  EXPECT_EQ(MessageFormats().TimeSeparator, ':');
}

TEST(LocaleSettings, ClassicLocale) {
  const char* saved = std::setlocale(LC_ALL, nullptr);
  const std::string restore = saved ? saved : "C";
  std::setlocale(LC_ALL, "C");
  const TFormatSettings f = LocaleFormatSettings();
  std::setlocale(LC_ALL, restore.c_str());

  EXPECT_EQ(f.DecimalSeparator, '.');
  EXPECT_EQ(f.ThousandSeparator, ',');  // empty in the locale: the default
  EXPECT_EQ(f.DateSeparator, '/');
  EXPECT_EQ(f.TimeSeparator, ':');
  EXPECT_EQ(f.ListSeparator, ',');
  EXPECT_EQ(f.ShortDateFormat, "mm/dd/yy");
  EXPECT_EQ(f.LongTimeFormat, "hh:nn:ss");
  EXPECT_EQ(f.ShortTimeFormat, "hh:nn");
  EXPECT_EQ(f.TimeAMString, "AM");
  EXPECT_EQ(f.TimePMString, "PM");
  EXPECT_EQ(f.ShortMonthNames[0], "Jan");
  EXPECT_EQ(f.LongMonthNames[11], "December");
  EXPECT_EQ(f.ShortDayNames[0], "Sun");
  EXPECT_EQ(f.LongDayNames[6], "Saturday");
  EXPECT_EQ(f.CurrencyDecimals, 2);
  EXPECT_EQ(f.TwoDigitYearCenturyWindow, 50);
}

class ValueText : public ::testing::Test {
 protected:
  void TearDown() override { SetFormatMode(0); }
};

utDateTime At(double days, int h, int m, int s, int ms) {
  return utDateTime{days + (h * 3600000.0 + m * 60000.0 + s * 1000.0 + ms) / 86400000.0};
}

// The text of each kind in both modes; leaves the mode in local mode.
void CheckTextForms() {
  struct Case {
    utVariant value;
    const char* local;
    const char* xml;
  };
  const Case cases[] = {
      {utNull{}, "", ""},
      {utEmpty{}, "", ""},
      {std::string("abc"), "abc", "abc"},
      {std::string(), "", ""},
      {int64_t{0}, "0", "0"},
      {int64_t{-42}, "-42", "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808", "-9223372036854775808"},
      {0.0, "0", "0"},
      {-0.0, "0", "0"},
      {2.5, "2,5", "2.5"},
      {-2.5, "-2,5", "-2.5"},
      {100.0, "100", "100"},
      {0.1, "0,1", "0.1"},
      {0.1 + 0.2, "0,3", "0.3"},  // 15 significant digits hide the binary error
      {1.0 / 3, "0,333333333333333", "0.333333333333333"},
      {-2.0 / 3, "-0,666666666666667", "-0.666666666666667"},
      {0.00001, "0,00001", "0.00001"},
      {0.000001, "1E-6", "1E-6"},
      {1.5e-7, "1,5E-7", "1.5E-7"},
      {-1e-10, "-1E-10", "-1E-10"},
      {123456789012345.0, "123456789012345", "123456789012345"},
      {1e15, "1E15", "1E15"},
      {999999999999999.9, "1E15", "1E15"},  // rounds up to 16 digits before the separator
      {1234567890123456.0, "1,23456789012346E15", "1.23456789012346E15"},
      {1e20, "1E20", "1E20"},
      {-1.25e100, "-1,25E100", "-1.25E100"},
      {std::numeric_limits<double>::infinity(), "INF", "INF"},
      {utCurrency{0}, "0", "0"},
      {utCurrency{25000}, "2,5", "2.5"},
      {utCurrency{10000}, "1", "1"},
      {utCurrency{5}, "0,0005", "0.0005"},
      {utCurrency{-12345}, "-1,2345", "-1.2345"},
      {utCurrency{std::numeric_limits<int64_t>::min()}, "-922337203685477,5808",
       "-922337203685477.5808"},
      {At(45000, 13, 5, 9, 250), "13:05:09.250", "13:05:09.250"},
      {At(0, 0, 0, 0, 0), "00:00:00.000", "00:00:00.000"},
      {At(0, 23, 59, 59, 999), "23:59:59.999", "23:59:59.999"},
      {utDateTime{0.9999999999}, "00:00:00.000", "00:00:00.000"},  // rounds into the next day
      {utDateTime{-1.25}, "06:00:00.000", "06:00:00.000"},
  };
  for (int mode : {0, 1}) {
    SetFormatMode(mode);
    for (const auto& c : cases) {
      utValue v;
      v.SetValue(c.value);
      const std::string expected = mode == 0 ? c.local : c.xml;
      EXPECT_EQ(v.AsText(), expected) << "mode " << mode << ", kind " << c.value.index();
      std::string appended = "x";
      v.AppendText(appended);
      EXPECT_EQ(appended, "x" + expected);
    }
  }
  SetFormatMode(0);
}

TEST_F(ValueText, TextFormOfEachKindInBothModes) {
  CheckTextForms();
}

TEST(Value, NullAndEmptyTextDiffer) {
  utValue v;
  EXPECT_TRUE(v.IsNull());
  EXPECT_FALSE(v.IsCDATA());
  EXPECT_EQ(v.AsText(), "");
  EXPECT_EQ(v.AsInteger(), 0);
  EXPECT_EQ(v.Name(), "");

  v.SetAsText("");
  EXPECT_FALSE(v.IsNull());
  EXPECT_EQ(v.Value(), utVariant(std::string()));

  v.SetValue(utNull{});
  EXPECT_TRUE(v.IsNull());
}

TEST(Value, SetAsTextUnwrapsWholeCDataSections) {
  struct Case {
    std::string text;
    std::string stored;
    bool mark;
  };
  const Case cases[] = {
      {"a<b", "a<b", false},
      {"<![CDATA[a<b]]>", "a<b", true},
      {"<![CDATA[]]>", "", true},
      {"<![CDATA[]]>]]>", "]]>", true},
      {"<![CDATA[", "<![CDATA[", false},
      {"<![CDATA[x]]", "<![CDATA[x]]", false},
      {"<![CDATA[x]]> ", "<![CDATA[x]]> ", false},
      {" <![CDATA[x]]>", " <![CDATA[x]]>", false},
      {"<![cdata[x]]>", "<![cdata[x]]>", false},
  };
  for (const auto& c : cases) {
    utValue v;
    v.SetAsText(c.text);
    EXPECT_EQ(v.AsText(), c.stored) << c.text;
    EXPECT_EQ(v.IsCDATA(), c.mark) << c.text;
  }
}

TEST(Value, CDataMarkIsClearedOnlyByAssign) {
  utValue v;
  v.SetAsText("<![CDATA[x]]>");
  v.SetAsText("plain");
  EXPECT_EQ(v.AsText(), "plain");
  EXPECT_TRUE(v.IsCDATA());
  v.SetAsInteger(3);
  EXPECT_TRUE(v.IsCDATA());

  utValue fresh;
  fresh.SetName("N");
  v.Assign(fresh);
  EXPECT_FALSE(v.IsCDATA());
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(v.Name(), "N");
}

TEST(Value, AsCDataWrapsTheText) {
  struct Case {
    utVariant value;
    std::string cdata;
  };
  const Case cases[] = {
      {utNull{}, "<![CDATA[]]>"},
      {std::string(), "<![CDATA[]]>"},
      {std::string("a<b & c"), "<![CDATA[a<b & c]]>"},
      {std::string("]]"), "<![CDATA[]]]]>"},
      {std::string("]>"), "<![CDATA[]>]]>"},
      {int64_t{5}, "<![CDATA[5]]>"},
  };
  for (const auto& c : cases) {
    utValue v;
    v.SetValue(c.value);
    EXPECT_EQ(v.AsCDATA(), c.cdata);
  }

  utValue bad;
  bad.SetName("Campo");
  for (const char* text : {"x]]>y", "]]>", "<![CDATA[a]]>]]>"}) {
    bad.SetAsText(text);
    EXPECT_THROW_MSG(bad.AsCDATA(), std::runtime_error,
                     "Invalid Character Sequence: ]]> in CDATA tag Campo");
  }
}

// Integer reads of every kind, texts included.
void CheckIntegerReads() {
  struct Case {
    utVariant value;
    int32_t expected;
  };
  const Case cases[] = {
      {utNull{}, 0},
      {utEmpty{}, 0},
      {std::string("12"), 12},
      {std::string("-7"), -7},
      {std::string(" 12"), 12},
      {std::string("$FF"), 255},
      {std::string("2147483647"), 2147483647},
      {std::string("-2147483648"), std::numeric_limits<int32_t>::min()},
      {int64_t{-5}, -5},
      {int64_t{2147483647}, 2147483647},
      {2.5, 2},  // half to even
      {3.5, 4},
      {-2.5, -2},
      {-3.5, -4},
      {2.4999, 2},
      {2.5001, 3},
      {-2147483648.0, std::numeric_limits<int32_t>::min()},
      {utCurrency{25000}, 2},
      {utCurrency{35000}, 4},
      {utCurrency{25001}, 3},
      {utCurrency{-25000}, -2},
      {utCurrency{-35000}, -4},
      {utDateTime{1.5}, 2},
  };
  for (const auto& c : cases) {
    utValue v;
    v.SetValue(c.value);
    EXPECT_EQ(v.AsInteger(), c.expected) << "kind " << c.value.index() << " " << v.AsText();
  }
}

TEST(Value, AsIntegerConverts) {
  CheckIntegerReads();
}

// A windowed program runs under the user's locale: number texts and reads must not follow
// it.
class DecimalCommaProcessLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { locale_ = new testing::DecimalCommaLocale; }
  static void TearDownTestSuite() {
    delete locale_;
    locale_ = nullptr;
  }
  void SetUp() override {
    if (!locale_->Ready()) GTEST_SKIP() << locale_->Problem();
    ASSERT_TRUE(locale_->Enter()) << "setlocale refused " << testing::DecimalCommaLocale::kName;
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  }
  void TearDown() override {
    locale_->Leave();
    SetFormatMode(0);
  }
  static testing::DecimalCommaLocale* locale_;
};
testing::DecimalCommaLocale* DecimalCommaProcessLocale::locale_ = nullptr;

TEST_F(DecimalCommaProcessLocale, TextFormsStayTheSame) {
  CheckTextForms();
}

TEST_F(DecimalCommaProcessLocale, IntegerReadsStayTheSame) {
  CheckIntegerReads();
}

TEST_F(DecimalCommaProcessLocale, XmlModeTextsReadBackToTheSameTree) {
  SetFormatMode(1);
  utField root;
  root.SetName("R");
  root.AddField("D").SetValue(1.5e-7);
  root.AddField("C").SetValue(utCurrency{25000});
  root.AddAttribute("T").SetValue(At(0, 13, 5, 9, 250));
  utField back;
  back.LoadXML(root.GetXML(0, xdVersion), true);
  EXPECT_EQ(Dump(back), "<R= @T=13:05:09.250<D=1.5E-7><C=2.5>>");
}

TEST_F(ValueText, AsIntegerFailuresNameTheValue) {
  SetFormatMode(1);
  struct Case {
    utVariant value;
    std::string message;
  };
  const Case cases[] = {
      {std::string("abc"), "Idade: 'abc' is not a valid integer value"},
      {std::string(""), "Idade: '' is not a valid integer value"},
      {std::string("12.5"), "Idade: '12.5' is not a valid integer value"},
      {std::string("2147483648"), "Idade: '2147483648' is not a valid integer value"},
      {int64_t{3000000000}, "Idade: '3000000000' is out of the 32-bit integer range"},
      {int64_t{-2147483649}, "Idade: '-2147483649' is out of the 32-bit integer range"},
      {2147483647.5, "Idade: '2147483647.5' is out of the 32-bit integer range"},
      {1e10, "Idade: '10000000000' is out of the 32-bit integer range"},
      {std::nan(""), "Idade: 'NAN' is out of the 32-bit integer range"},
      {utCurrency{int64_t{3000000000} * 10000},
       "Idade: '3000000000' is out of the 32-bit integer range"},
  };
  for (const auto& c : cases) {
    utValue v;
    v.SetName("Idade");
    v.SetValue(c.value);
    EXPECT_THROW_MSG(v.AsInteger(), std::runtime_error, c.message);
  }
}

const char* const kSemicolonMessage = "Nome de campo n\xE3o pode conter o caractere \";\".";

TEST(Names, SemicolonIsRefusedAndNothingChanges) {
  utValue v;
  v.SetName("Old");
  EXPECT_THROW_MSG(v.SetName("a;b"), EFieldError, kSemicolonMessage);
  EXPECT_EQ(v.Name(), "Old");
  for (const char* ok : {"", "a.b c", "\xE7\xE3o", "x\"y"}) {
    v.SetName(ok);
    EXPECT_EQ(v.Name(), ok);
  }

  utField root;
  EXPECT_THROW_MSG(root.AddField(";"), EFieldError, kSemicolonMessage);
  EXPECT_THROW_MSG(root.Fields().Add("x;"), EFieldError, kSemicolonMessage);
  EXPECT_THROW_MSG(root.AddAttribute(";x"), EFieldError, kSemicolonMessage);
  EXPECT_EQ(root.Fields().Count(), 0);
  EXPECT_EQ(root.Attributes().Count(), 0);
}

TEST(Collections, RepeatedChildrenKeepOrderAndLookupAnswersTheNewest) {
  utField root;
  utField& first = root.AddField("MESSAGE");
  first.SetAsText("1");
  root.AddField("CODE");
  utField& second = root.AddField("MESSAGE");
  second.SetAsText("2");

  std::vector<std::string> order;
  for (const utField& c : root.Children()) order.push_back(c.Name() + c.AsText());
  EXPECT_EQ(order, (std::vector<std::string>{"MESSAGE1", "CODE", "MESSAGE2"}));
  EXPECT_EQ(&root.Field("MESSAGE"), &second);
  EXPECT_EQ(root.FindField("MESSAGE"), &second);
  EXPECT_TRUE(root.HasField("CODE"));
  EXPECT_FALSE(root.HasField("code"));
  EXPECT_EQ(root.FindField("Nada"), nullptr);

  auto e = root.FieldEnumerator();
  EXPECT_EQ(e->Current(), &first);

  EXPECT_EQ(first.Parent(), &root);
  EXPECT_EQ(root.Parent(), nullptr);
  EXPECT_EQ(root.Fields().Add("loose").Parent(), nullptr);
  EXPECT_TRUE(root.HasFields());
  root.ClearFields();
  EXPECT_FALSE(root.HasFields());
}

TEST(Collections, MissingMembersRaise) {
  utField root;
  root.AddField("A");
  root.AddAttribute("B");
  EXPECT_THROW_MSG(root.Field("Nada"), EFieldsError,
                   "Nada n\xE3o pertence \xE0 lista de campos da mensagem.");
  EXPECT_THROW_MSG(root.Fields().Get("a"), EFieldsError,
                   "a n\xE3o pertence \xE0 lista de campos da mensagem.");
  EXPECT_THROW_MSG(root.Attribute("C"), EAttributeError,
                   "C n\xE3o pertence \xE0 lista de atributos do campo.");
  EXPECT_THROW_MSG(root.Attributes().Get("A"), EAttributeError,
                   "A n\xE3o pertence \xE0 lista de atributos do campo.");
}

TEST(Collections, AttributesAreUniqueAndNamesAtMost127) {
  utField f;
  utAttribute& id = f.AddAttribute("ID");
  id.SetAsText("7");
  EXPECT_THROW_MSG(f.AddAttribute("ID"), EAttributeError, "Attribute 'ID' already exists.");
  EXPECT_THROW_MSG(f.Attributes().Add("ID"), EAttributeError, "Attribute 'ID' already exists.");
  EXPECT_EQ(f.Attributes().Count(), 1);
  EXPECT_EQ(&f.Attribute("ID"), &id);
  EXPECT_EQ(f.Attribute("ID").AsText(), "7");

  const std::string longest(127, 'n');
  EXPECT_EQ(f.AddAttribute(longest).Name(), longest);
  EXPECT_THROW_MSG(f.AddAttribute(std::string(128, 'n')), std::runtime_error,
                   "The maximum attribute name length quota (127) has been exceeded.");
  EXPECT_EQ(f.Attributes().Count(), 2);
  // The quota is checked before the duplicate (the collection itself has no quota).
  f.Attributes().Add(std::string(128, 'm'));
  EXPECT_THROW_MSG(f.AddAttribute(std::string(128, 'm')), std::runtime_error,
                   "The maximum attribute name length quota (127) has been exceeded.");
  f.ClearAttributes();
  f.AddAttribute("ID");

  f.AddAttribute("");
  std::vector<std::string> order;
  for (const utAttribute& a : f.AttributeList()) order.push_back(a.Name());
  EXPECT_EQ(order, (std::vector<std::string>{"ID", ""}));
  EXPECT_TRUE(f.HasAttribute(""));
  f.ClearAttributes();
  EXPECT_FALSE(f.HasAttribute("ID"));
}

// Application(Service @ID, Other @Name, "a.b c", q"x, ""(X)), Dup(Only1), Dup(Only2),
// @Version on the root.
class Paths : public ::testing::Test {
 protected:
  Paths() {
    root.AddAttribute("Version").SetAsText("1");
    utField& app = root.AddField("Application");
    app.AddField("Service").AddAttribute("ID").SetAsText("7");
    app.AddField("Other").AddAttribute("Name");
    app.AddField("a.b c");
    app.AddField("q\"x");
    app.AddField("").AddField("X");
    root.AddField("Dup").AddField("Only1");
    root.AddField("Dup").AddField("Only2");
  }
  utField root;
};

TEST_F(Paths, PathExistsAndFindPathAgree) {
  struct Case {
    const char* path;
    bool exists;
  };
  const Case cases[] = {
      {"Application.Service.@ID", true},
      {"Application.Service", true},
      {"Application", true},
      {"@Version", true},
      {"Application.Service.@Name", false},
      {"Application.Missing.@ID", false},
      {"Application.Service.@ID.More", false},  // a middle step names a child
      {"Application.Service.@", false},
      {"application", false},
      {"", false},
      {" \t\r\n", false},
      {"Application.", false},
      {".Application", false},
      {"Application..X", false},  // the empty step does not name the child ""
      {"Application Service @ID", true},
      {"  Application . Service\t.\r\n@ID  ", true},
      {"Application\x01Service", true},
      {"Application.\"a.b c\"", true},
      {"Application.\"q\"\"x\"", true},
      {"Application.\"a.b c", true},  // an open quote runs to the end
      {"Application.\"\"", false},
      {"Application.a", false},
      {"Dup.Only2", true},
      {"Dup.Only1", false},  // the most recent Dup
  };
  const std::string before = Dump(root);
  for (const auto& c : cases) {
    EXPECT_EQ(root.PathExists(c.path), c.exists) << "\"" << c.path << "\"";
    EXPECT_EQ(root.FindPath(c.path, false) != nullptr, c.exists) << "\"" << c.path << "\"";
  }
  EXPECT_EQ(Dump(root), before);
  EXPECT_EQ(root.FindPath("Application.Service.@ID", false)->AsText(), "7");
  EXPECT_EQ(root.FindPath("Application \"a.b c\"", false),
            root.Field("Application").FindField("a.b c"));
}

TEST_F(Paths, FindPathCreatesMissingSteps) {
  utField f;
  utValue* id = f.FindPath("A.B.@ID", true);
  ASSERT_NE(id, nullptr);
  EXPECT_NE(dynamic_cast<utAttribute*>(id), nullptr);
  EXPECT_EQ(id->Name(), "ID");
  EXPECT_EQ(Dump(f), "<<A<B @ID>>>");
  EXPECT_EQ(f.Field("A").Field("B").Parent(), &f.Field("A"));
  EXPECT_EQ(f.FindPath("A.B.@ID", true), id);  // found, not added again

  utValue* c = f.FindPath("A.C", true);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(dynamic_cast<utField*>(c), nullptr);
  EXPECT_EQ(Dump(f), "<<A<B @ID><C>>>");

  // A path that names nothing creates nothing.
  EXPECT_EQ(f.FindPath("X..Y", true), nullptr);
  EXPECT_EQ(f.FindPath("", true), nullptr);
  EXPECT_EQ(f.FindPath("Z.", true), nullptr);
  EXPECT_EQ(Dump(f), "<<A<B @ID><C>>>");
}

TEST(Assign, CopiesTheWholeTreeIndependently) {
  utField source;
  source.SetName("SYSMSG");
  source.SetAsText("<![CDATA[root]]>");
  source.AddAttribute("ID").SetAsText("7");
  source.AddAttribute("Empty").SetAsText("");
  source.AddAttribute("Null");
  utField& m1 = source.AddField("MESSAGE");
  m1.SetAsText("one");
  m1.AddField("DETAIL").AddAttribute("x").SetAsText("<![CDATA[d]]>");
  source.AddField("MESSAGE").SetAsText("two");
  source.AddField("Number").SetAsInteger(12);
  const std::string expected = Dump(source);

  utField target;
  target.SetName("Old");
  target.AddAttribute("Gone");
  target.AddField("Gone").AddField("Deep");
  target.Assign(source);
  EXPECT_EQ(Dump(target), expected);
  EXPECT_EQ(target.Field("MESSAGE").Parent(), &target);
  EXPECT_EQ(target.Children().begin()->Field("DETAIL").Parent(), &*target.Children().begin());

  // The copy shares nothing with its source.
  source.Field("Number").SetAsText("changed");
  m1.AddField("Extra");
  EXPECT_EQ(Dump(target), expected);

  // A plain value as source leaves no attributes or children behind.
  utValue plain;
  plain.SetName("P");
  plain.SetAsInteger(1);
  target.Assign(plain);
  EXPECT_EQ(Dump(target), "<P=1>");
}

TEST(Assign, FromInsideOrAboveItsOwnTree) {
  utField root;
  root.SetName("R");
  utField& a = root.AddField("A");
  a.AddAttribute("k").SetAsText("v");
  a.AddField("B").SetAsText("b");
  root.AddField("C");

  root.Assign(a);  // the source is freed by the copy's own clearing
  EXPECT_EQ(Dump(root), "<A @k=v<B=b>>");

  utField top;
  top.SetName("T");
  utField& child = top.AddField("C");
  child.AddField("D");
  child.Assign(top);  // the copy must not read what it is writing
  EXPECT_EQ(Dump(top), "<T<T<C<D>>>>");
}

}  // namespace
}  // namespace ovnet
