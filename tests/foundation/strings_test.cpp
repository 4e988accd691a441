/*
 * Pins down the text helpers: integer parsing, ASCII-only case handling and trimming. The parser
 * is tested in its two forms over one table, one answering an empty optional for bad text and the
 * other throwing, so the two must agree on each input.
 */
#include <optional>
#include <string_view>

#include "acuStrings.h"
#include "support/TestSupport.h"

namespace ovnet {
namespace {

struct IntegerCase {
  std::string_view text;
  // Empty means the text must be refused.
  std::optional<int32_t> value;
};

TEST(IntegerText, ReadsOrRefusesEachForm) {
  // Decimal text must fit the signed range, while hexadecimal gives a 32-bit pattern: $80000000 is
  // the smallest integer, though 2147483648 is refused. A sign comes before the prefix, so -$1F is
  // -31.
  const IntegerCase cases[] = {
      {"0", 0},
      {"012", 12},
      {"+3", 3},
      {"-5", -5},
      {" 7", 7},
      {"   -7", -7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"0000000000002147483647", 2147483647},
      {"$1F", 31},
      {"x1f", 31},
      {"X1F", 31},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-$1F", -31},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$000000001", 1},  // leading zeros are not significant
      {"$00000000000", 0},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$100000000", std::nullopt},  // nine significant digits
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"-0x", std::nullopt},
      {"7 ", std::nullopt},
      {"12a", std::nullopt},
      {"1.5", std::nullopt},
      {"+-3", std::nullopt},
      {"- 3", std::nullopt},
      {"\t7", std::nullopt},
      {"$1G", std::nullopt},
      {"00x1F", std::nullopt},
      {"0x$1F", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text \"") + std::string(c.text) + "\"");
    EXPECT_EQ(TryStrToInt(c.text), c.value);
    // Tests whether a value is present, not whether it is nonzero, so "0" takes this branch too.
    if (c.value) {
      EXPECT_EQ(StrToInt(c.text), *c.value);
    } else {
      EXPECT_THROW_MSG(StrToInt(c.text), std::runtime_error,
                       "'" + std::string(c.text) + "' is not a valid integer value");
    }
  }
}

TEST(AsciiCase, TouchesOnlyAsciiLetters) {
  // 0xE3 and 0xC3 are "ã" and "Ã" in Windows-1252: not letters for these helpers.
  EXPECT_EQ(UpperAscii("nome_\xE3z9"), "NOME_\xE3Z9");
  EXPECT_EQ(LowerAscii("NOME_\xC3Z9"), "nome_\xC3z9");
  EXPECT_TRUE(SameTextAscii("XmlFile", "XMLFILE"));
  // These bytes also differ only in bit 0x20, so folding by that bit alone would wrongly match
  // them.
  EXPECT_FALSE(SameTextAscii("\xE3", "\xC3"));
  EXPECT_FALSE(SameTextAscii("S", "SV"));
  EXPECT_FALSE(SameTextAscii("@", "`"));  // 0x40 and 0x60 differ only in the case bit
}

TEST(Trim, DropsControlBytesAndBlanksAtBothEnds) {
  EXPECT_EQ(Trim(" \t\r\n a b \x01\x20"), "a b");
  // As a signed char 0xA0 is -96, below the blank, so a signed comparison would trim it.
  EXPECT_EQ(Trim(" \xA0x\xA0 "), "\xA0x\xA0");  // a no-break space is text
  EXPECT_EQ(Trim("  "), "");
}

}  // namespace
}  // namespace ovnet
