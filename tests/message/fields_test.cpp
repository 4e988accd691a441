#include "utuFields.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "acuPool.h"
#include "support/DecimalCommaLocale.h"
#include "support/TestSupport.h"

#if defined(OVNET_POOL_OFF)
// The sanitizer runtime's count of the bytes it has handed out (not every compiler ships
// the header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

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

  EXPECT_THROW_MSG(utValue(";"), EFieldError, kSemicolonMessage);
  EXPECT_EQ(utValue("a b").Name(), "a b");

  utField root;
  EXPECT_THROW_MSG(root.AddField(";"), EFieldError, kSemicolonMessage);
  EXPECT_THROW_MSG(root.Fields().Add("x;"), EFieldError, kSemicolonMessage);
  EXPECT_THROW_MSG(root.AddAttribute(";x"), EFieldError, kSemicolonMessage);
  EXPECT_EQ(root.Fields().Count(), 0);
  EXPECT_EQ(root.Attributes().Count(), 0);
}

// Names are checked several bytes at a time: a ";" is found wherever it stands, and bytes
// next to it in value (":", "<", ";" with the high bit) are not taken for one.
TEST(Names, SemicolonIsFoundAtEveryPlaceOfLongNames) {
  for (size_t length = 1; length <= 19; ++length) {
    const std::string near(length, ':');
    EXPECT_EQ(utValue(near).Name(), near);
    EXPECT_EQ(utValue(std::string(length, '<') + "\xBB").Name(), std::string(length, '<') + "\xBB");
    for (size_t at = 0; at < length; ++at) {
      std::string name(length, 'N');
      name[at] = ';';
      SCOPED_TRACE(name);
      EXPECT_THROW_MSG(utValue{name}, EFieldError, kSemicolonMessage);
    }
  }
}

// Names are compared several bytes at a time: names of every length that differ in a single
// byte, anywhere, are told apart, both by the plain scan of a short list and by the index.
TEST(Collections, LookupTellsApartNamesThatDifferInOneByte) {
  for (size_t length = 1; length <= 20; ++length) {
    const std::string base(length, 'a');
    utField few, many;
    utField& baseInFew = few.AddField(base);
    utField& baseInMany = many.AddField(base);
    std::vector<utField*> others;
    for (size_t at = 0; at < length; ++at) {
      std::string other = base;
      other[at] = 'b';
      others.push_back(&many.AddField(other));
    }
    // Past the members a plain scan covers, also for the shortest names.
    for (int i = 0; i < 10; ++i) many.AddField("f" + std::to_string(i));
    for (size_t at = 0; at < length; ++at) {
      std::string other = base;
      other[at] = 'b';
      SCOPED_TRACE(other);
      EXPECT_EQ(few.FindField(other), nullptr);
      EXPECT_EQ(many.FindField(other), others[at]);
      other[at] = 'c';
      EXPECT_EQ(many.FindField(other), nullptr);
    }
    EXPECT_EQ(few.FindField(base), &baseInFew);
    EXPECT_EQ(many.FindField(base), &baseInMany);
    EXPECT_EQ(many.FindField(base + "a"), nullptr);
  }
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

// A member stays filed under the name it was added under, whatever it is renamed to and
// whether or not its collection has been indexed yet.
TEST(Collections, RenamedMembersStayFoundByTheNameTheyWereAddedUnder) {
  enum Way { kSetName, kAssign, kLoadXML };
  const char* const wayNames[] = {"SetName", "Assign", "LoadXML"};
  for (int members : {7, 8, 9, 20}) {
    for (Way way : {kSetName, kAssign, kLoadXML}) {
      for (bool lookedUpFirst : {false, true}) {
        const std::string context = std::to_string(members) + " members, " + wayNames[way] +
                                    (lookedUpFirst ? ", after a lookup" : ", before any lookup");
        // The older E1 first, the newer E1 last, fillers between.
        utField root;
        root.SetName("X");
        utField& older = root.AddField("E1");
        for (int i = 2; i < members; ++i) root.AddField("F" + std::to_string(i));
        utField& renamed = root.AddField("E1");
        if (lookedUpFirst) {
          ASSERT_EQ(root.FindField("E1"), &renamed) << context;
        }

        // Each way renames the newer E1 to X; doing it twice must find it again.
        for (int round = 0; round < 2; ++round) {
          switch (way) {
            case kSetName:
              root.Field("E1").SetName("X");
              break;
            case kAssign:
              root.Field("E1").Assign(root);
              break;
            case kLoadXML:
              root.Field("E1").LoadXML("<X a=\"1\"><C/></X>", true);
              break;
          }
          EXPECT_EQ(renamed.Name(), "X") << context;
          EXPECT_EQ(root.FindField("E1"), &renamed) << context << ", round " << round;
          EXPECT_TRUE(root.HasField("E1")) << context;
          EXPECT_TRUE(root.PathExists("E1")) << context;
          EXPECT_FALSE(root.HasField("X")) << context;
          EXPECT_THROW(root.Field("X"), EFieldsError) << context;
        }
        EXPECT_EQ(root.Fields().Count(), members) << context;

        // Renamed back, and later members of either name, behave as any other.
        renamed.SetName("E1");
        EXPECT_EQ(root.FindField("E1"), &renamed) << context;
        renamed.SetName("Z");
        utField& later = root.AddField("E1");
        utField& named = root.AddField("X");
        EXPECT_EQ(root.FindField("E1"), &later) << context;
        EXPECT_EQ(root.FindField("X"), &named) << context;
        EXPECT_EQ(root.FindField("Z"), nullptr) << context;
        EXPECT_EQ(older.Name(), "E1") << context;
      }
    }
  }
}

TEST(Collections, RenamedAttributesKeepTheirNameTaken) {
  for (int members : {7, 8, 9, 20}) {
    for (bool byAssign : {false, true}) {
      for (bool lookedUpFirst : {false, true}) {
        const std::string context = std::to_string(members) + " attributes" +
                                    (byAssign ? ", Assign" : ", SetName") +
                                    (lookedUpFirst ? ", after a lookup" : "");
        utField f;
        for (int i = 0; i < members; ++i) f.AddAttribute("a" + std::to_string(i));
        utAttribute& a1 = f.Attribute("a1");
        if (lookedUpFirst) {
          ASSERT_TRUE(f.HasAttribute("a5")) << context;
        }
        if (byAssign) {
          utValue source;
          source.SetName("b");
          a1.Assign(source);
        } else {
          a1.SetName("b");
        }
        EXPECT_EQ(a1.Name(), "b") << context;
        EXPECT_EQ(&f.Attribute("a1"), &a1) << context;
        EXPECT_THROW_MSG(f.AddAttribute("a1"), EAttributeError, "Attribute 'a1' already exists.");
        EXPECT_FALSE(f.HasAttribute("b")) << context;
        EXPECT_EQ(f.Attributes().Count(), members) << context;
      }
    }
  }
}

// A collection, and an enumerator on it, belong to their field: taken while it has no
// members, they show the members added afterwards.
TEST(Collections, EnumeratorsAndReferencesStayAttached) {
  utField f;
  const utField& view = f;
  auto fields = view.FieldEnumerator();
  auto attributes = view.AttributeEnumerator();
  const utFields& keptFields = view.Fields();
  const utAttributes& keptAttributes = view.Attributes();
  utFields& liveFields = f.Fields();
  EXPECT_TRUE(fields->Eof());

  utField& a = f.AddField("A");
  utAttribute& id = f.AddAttribute("ID");
  fields->First();
  EXPECT_EQ(fields->Current(), &a);
  attributes->First();
  EXPECT_EQ(attributes->Current(), &id);
  EXPECT_EQ(keptFields.Count(), 1);
  EXPECT_EQ(&keptFields.Get("A"), &a);
  EXPECT_EQ(keptAttributes.Count(), 1);
  EXPECT_EQ(keptAttributes.Find("ID"), &id);
  const utField& b = liveFields.Add("B");
  EXPECT_EQ(&f.Field("B"), &b);

  // Cleared and filled again, they still follow.
  f.ClearFields();
  EXPECT_EQ(keptFields.Count(), 0);
  utField& c = f.AddField("C");
  fields->First();
  EXPECT_EQ(fields->Current(), &c);
  fields->Next();
  EXPECT_TRUE(fields->Eof());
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
  // Members added through the collection itself have no Parent, but lie in the tree all
  // the same.
  for (bool throughCollection : {false, true}) {
    auto add = [&](utField& to, const char* name) -> utField& {
      return throughCollection ? to.Fields().Add(name) : to.AddField(name);
    };
    utField root;
    root.SetName("R");
    utField& a = add(root, "A");
    a.AddAttribute("k").SetAsText("v");
    add(a, "B").SetAsText("b");
    add(root, "C");

    root.Assign(a);  // the source is freed by the copy's own clearing
    EXPECT_EQ(Dump(root), "<A @k=v<B=b>>") << throughCollection;

    root.Assign(add(add(root, "D"), "E"));  // from deeper down
    EXPECT_EQ(Dump(root), "<E>") << throughCollection;

    utField top;
    top.SetName("T");
    utField& child = add(top, "C");
    add(child, "D");
    child.Assign(top);  // the copy must not read what it is writing
    EXPECT_EQ(Dump(top), "<T<T<C<D>>>>") << throughCollection;
  }
}

// Below: where a tree's storage changes shape (a collection crossing the size at which
// lookup switches to an index, texts crossing the size kept in place, subtrees copied
// between trees that live apart, a long-lived tree that keeps changing).

// Children named from names[i % names.size()], each with its position as value.
void AddChildren(utField& root, int count, const std::vector<std::string>& names) {
  for (int i = 0; i < count; ++i)
    root.AddField(names[static_cast<size_t>(i) % names.size()]).SetAsInteger(i);
}

// The position of the newest child of each name, as the layout-free reference.
int NewestOf(int count, const std::vector<std::string>& names, const std::string& name) {
  int newest = -1;
  for (int i = 0; i < count; ++i)
    if (names[static_cast<size_t>(i) % names.size()] == name) newest = i;
  return newest;
}

TEST(TreeLayout, LookupAnswersTheNewestAcrossTheIndexSize) {
  const std::vector<std::string> unique = [] {
    std::vector<std::string> n;
    for (int i = 0; i < 100; ++i) n.push_back("N" + std::to_string(i));
    return n;
  }();
  const std::vector<std::string> repeated = {"A", "B", "", "A.B", "C"};
  struct Case {
    int before;  // children added before the first lookup
    int after;   // children added after it
    const std::vector<std::string>* names;
  };
  const Case cases[] = {
      {7, 0, &repeated},  {8, 0, &repeated}, {9, 0, &repeated}, {8, 1, &repeated},
      {9, 30, &repeated}, {40, 0, &unique},  {12, 60, &unique}, {100, 0, &unique},
  };
  for (const Case& c : cases) {
    const std::vector<std::string>& names = *c.names;
    const int total = c.before + c.after;
    utField root;
    AddChildren(root, c.before, names);
    EXPECT_EQ(root.FindField("missing"), nullptr);
    for (int i = c.before; i < total; ++i)
      root.AddField(names[static_cast<size_t>(i) % names.size()]).SetAsInteger(i);
    const std::string context = std::to_string(c.before) + "+" + std::to_string(c.after);

    for (const std::string& name : names) {
      const int newest = NewestOf(total, names, name);
      const utField* found = root.FindField(name);
      ASSERT_EQ(found != nullptr, newest >= 0) << context << " " << name;
      if (found) {
        EXPECT_EQ(found->AsInteger(), newest) << context << " " << name;
      }
    }
    EXPECT_FALSE(root.HasField("missing")) << context;

    // Enumeration keeps insertion order both ways.
    std::vector<int> forward, backward;
    for (const utField& f : root.Children()) forward.push_back(f.AsInteger());
    acCursor cursor = nullptr;
    acObject* item = nullptr;
    for (bool more = root.Fields().Last(cursor, item); more;
         more = root.Fields().Prior(cursor, item))
      backward.insert(backward.begin(), static_cast<utField*>(item)->AsInteger());
    ASSERT_EQ(forward.size(), static_cast<size_t>(total)) << context;
    for (int i = 0; i < total; ++i) EXPECT_EQ(forward[static_cast<size_t>(i)], i) << context;
    EXPECT_EQ(backward, forward) << context;

    // Cleared back below the index size, lookups see only the new children.
    root.ClearFields();
    EXPECT_EQ(root.FindField(names[0]), nullptr) << context;
    AddChildren(root, 3, {"X"});
    EXPECT_EQ(root.Field("X").AsInteger(), 2) << context;
    EXPECT_EQ(root.FindField(names[0]), nullptr) << context;
  }
}

// Bytes the allocator has handed out and not taken back (the pool's slabs included).
size_t AllocatedBytes() {
#if defined(OVNET_POOL_OFF)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

// A tree no one changes may be read by several threads (the simulator shares its answers);
// the first lookups past the index size race to build the index.
TEST(TreeLayout, FirstLookupsFromSeveralThreadsAgree) {
  utField root;
  AddChildren(root, 40, {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"});
  const utField& shared = root;
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      if (shared.Field("C").AsInteger() != 32) ++wrong;
      if (shared.FindField("Z") != nullptr) ++wrong;
    });
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
}

// What every reader of a shared tree does, through the non-const accessors as well (a
// member found in a const tree is not const): none of it may change the tree.
int ReadEverywhere(const utField& shared) {
  int seen = 0;
  for (const char* name : {"Leaf", "Group"}) {
    utField& f = shared.Field(name);
    seen += f.Fields().Count() + f.Attributes().Count();
    seen += f.HasField("x") + f.HasAttribute("x") + f.HasFields();
    seen += f.FindField("x") != nullptr;
    seen += f.PathExists("x.@y");
    seen += f.FieldEnumerator()->Eof() + f.AttributeEnumerator()->Eof();
    for (const utField& c : f.Children()) seen += c.Fields().Count();
    for (const utAttribute& a : f.AttributeList()) seen += a.IsNull();
    seen += f.Fields().Find("G5") != nullptr;
    acCursor cursor = nullptr;
    acObject* item = nullptr;
    seen += f.Attributes().First(cursor, item);
  }
  return seen;
}

// A shared tree: a leaf (no members at all) and a group past the index size, its index
// already built.
utField& SharedReadTree(utField& root) {
  root.AddField("Leaf").SetAsText("x");
  utField& group = root.AddField("Group");
  for (int i = 0; i < 12; ++i) group.AddField("G" + std::to_string(i));
  group.AddAttribute("ID");
  EXPECT_NE(group.FindField("G5"), nullptr);
  return root;
}

long long HeldBytes() {
  return static_cast<long long>(AllocatedBytes()) + detail::PoolBytesInUse();
}

TEST(TreeLayout, ReadingAllocatesNothing) {
  // A first reading of a tree of the same shape warms the allocator's caches for the
  // temporaries a reading makes and frees (enumerators, path steps).
  utField warm;
  const int expected = ReadEverywhere(SharedReadTree(warm));

  utField root;
  const utField& shared = SharedReadTree(root);
  const long long before = HeldBytes();
  EXPECT_EQ(ReadEverywhere(shared), expected);
  EXPECT_EQ(HeldBytes(), before);
}

TEST(TreeLayout, ReadersOnSeveralThreadsThroughNonConstAccessors) {
  utField root;
  const utField& shared = SharedReadTree(root);
  const int expected = ReadEverywhere(shared);
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (ReadEverywhere(shared) != expected) ++wrong;
    });
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
}

TEST(TreeLayout, AttributesStayUniquePastTheIndexSize) {
  utField f;
  for (int i = 0; i < 20; ++i) f.AddAttribute("a" + std::to_string(i)).SetAsInteger(i);
  EXPECT_EQ(f.Attribute("a3").AsInteger(), 3);
  for (int i = 0; i < 20; ++i)
    EXPECT_THROW(f.AddAttribute("a" + std::to_string(i)), EAttributeError) << i;
  f.AddAttribute("late").SetAsInteger(99);
  EXPECT_THROW(f.AddAttribute("late"), EAttributeError);
  EXPECT_EQ(f.Attributes().Count(), 21);
  EXPECT_EQ(f.Attribute("late").AsInteger(), 99);
}

TEST(TreeLayout, TextsAroundTheSizeKeptInPlace) {
  // Texts up to 128 bytes are copied in pieces of 4, 8 and 16 bytes: every piece size and
  // its edges.
  for (size_t length :
       {size_t{0},   size_t{1},   size_t{2},   size_t{3},   size_t{4},    size_t{7},
        size_t{8},   size_t{15},  size_t{16},  size_t{21},  size_t{22},   size_t{23},
        size_t{31},  size_t{32},  size_t{33},  size_t{63},  size_t{64},   size_t{65},
        size_t{127}, size_t{128}, size_t{129}, size_t{300}, size_t{70000}}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    utValue v;
    v.SetAsText(text);
    EXPECT_EQ(v.AsText(), text) << length;

    utValue copy;
    copy.SetAsText(std::string(40, 'x'));
    copy.Assign(v);
    v.SetAsInteger(1);  // the copy keeps its own text
    EXPECT_EQ(copy.AsText(), text) << length;

    // A text set from a view of the value's own text.
    copy.SetAsText(copy.Text().substr(length > 0 ? 1 : 0));
    EXPECT_EQ(copy.AsText(), text.substr(length > 0 ? 1 : 0)) << length;
    copy.SetAsText("<![CDATA[" + text + "]]>");
    EXPECT_TRUE(copy.IsCDATA());
    EXPECT_EQ(copy.AsText(), text) << length;
  }
}

TEST(TreeLayout, AssignCopiesBetweenTreesBuiltApart) {
  auto source = std::make_unique<utField>();
  source->SetName("SRC");
  source->SetAsText("<![CDATA[a text long enough to be kept outside the node]]>");
  source->AddAttribute("Id").SetAsText("an attribute value longer than in place");
  utField& group = source->AddField("Group");
  for (int i = 0; i < 12; ++i)
    group.AddField(i % 2 ? "Odd" : "Even")
        .SetAsText("value number " + std::to_string(i) + " of the group, kept on its own");
  const std::string expected = Dump(*source);

  auto target = std::make_unique<utField>();
  utField& copy = target->AddField("Old");
  copy.AddField("Deeper").SetAsText("to be freed by the copy");
  copy.Assign(*source);
  source.reset();  // the copy must own everything it shows

  EXPECT_EQ(Dump(copy), expected);
  EXPECT_EQ(copy.Field("Group").Field("Odd").AsText(),
            "value number 11 of the group, kept on its own");
  EXPECT_EQ(copy.Field("Group").Parent(), &copy);
  EXPECT_EQ(copy.Parent(), target.get());
}

TEST(TreeLayout, LongLivedTreeKeepsItsMemoryBounded) {
  utField root;
  utField& list = root.AddField("List");
  const std::string text(40, 't');
  auto churn = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      utField& f = list.AddField("F" + std::to_string(i % 50));
      f.SetAsText(text);
      if (i % 7 == 0) f.AddAttribute("A").SetAsText(text);
      if (list.Fields().Count() == 50) {
        EXPECT_NE(list.FindField("F1"), nullptr);  // builds the index, freed with the list
        list.ClearFields();
      }
    }
  };
  churn(10000);
  const size_t settled = AllocatedBytes();
  churn(1000000);
  const size_t after = AllocatedBytes();
  // One leaked node a round would be tens of megabytes; a fresh pool slab is one.
  EXPECT_LT(after, settled + (size_t{2} << 20)) << "settled at " << settled;
}

}  // namespace
}  // namespace ovnet
