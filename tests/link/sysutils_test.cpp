/*
 * Checks how one value is read out of a "key=value;key=value" connection string, and how a value
 * is quoted so that it can be placed in one. A table of cases drives GetConnectionParam through
 * key matching, trimming and quoting; a second test feeds what QuoteConnectionValue returns back
 * through the same reader. The reader tells by its return value whether the key is present and
 * hands the value out by reference, so the table checks both results.
 */
#include <string>

#include "support/TestSupport.h"
#include "utuSysUtils.h"

namespace ovnet {
namespace {

struct ParamCase {
  std::string connection;
  std::string name;
  bool caseSensitive;
  bool found;
  std::string value;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ParamCase for a failing case to be shown readably.
void PrintTo(const ParamCase& c, std::ostream* os) {
  *os << c.name << " in \"" << c.connection << '"';
}

class ConnectionParamTest : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ConnectionParamTest, FindsTheValue) {
  const ParamCase& c = GetParam();
  // A missing key must clear the output: cases with found false expect "", so a reader that left
  // the variable untouched would fail here.
  std::string value = "stale";
  EXPECT_EQ(GetConnectionParam(c.connection, c.name, value, c.caseSensitive), c.found);
  EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionParamTest,
    ::testing::Values(
        ParamCase{"ServerName=alpha;PortNumber=5345", "servername", false, true, "alpha"},
        ParamCase{"ServerName=alpha;PortNumber=5345", "servername", true, false, ""},
        ParamCase{"ServerName=alpha;PortNumber=5345", "ServerName", true, true, "alpha"},
        ParamCase{"ServerName=alpha;PortNumber=5345", "PORTNUMBER", false, true, "5345"},
        // values are trimmed of codes 0 to 32 and keep their case
        ParamCase{"PortNumber=  5345 ;x=1", "PortNumber", false, true, "5345"},
        ParamCase{"User=\t Mixed Case\r\n;", "user", false, true, "Mixed Case"},
        // whole keys only, blanks around the key ignored
        ParamCase{"HTTPTunnelPassword=x;password=y", "password", false, true, "y"},
        ParamCase{"HTTPTunnelPassword=x", "password", false, false, ""},
        ParamCase{"a=password=z", "password", false, false, ""},
        ParamCase{"  ServerName\t = alpha ; b=2", "servername", false, true, "alpha"},
        ParamCase{"junk;ServerName=a", "ServerName", false, true, "a"},
        // present with an empty value
        ParamCase{"ServerName=", "ServerName", false, true, ""},
        ParamCase{"ServerName=;PortNumber=1", "ServerName", false, true, ""},
        ParamCase{"ServerName=a", "PortNumber", false, false, ""},
        ParamCase{"", "ServerName", false, false, ""},
        // quoting: doubled quotes, ";" inside, text after the closing quote dropped
        ParamCase{"Password=\"a\"\"b\"", "Password", false, true, "a\"b"},
        ParamCase{"Password=\"a;b\";Server=x", "Password", false, true, "a;b"},
        ParamCase{"Password=\"a;b\";Server=x", "server", false, true, "x"},
        ParamCase{"k=\"a=b;c=d\";c=e", "c", false, true, "e"},
        ParamCase{"Password= \"ab\"cd ;x=1", "Password", false, true, "ab"},
        ParamCase{"Password=\" padded \"", "Password", false, true, " padded "},
        ParamCase{"Password=\"\"", "Password", false, true, ""},
        // an unterminated quote ends at the first ";" and loses its last character
        ParamCase{"Password=\"abc;Server=x", "Password", false, true, "ab"},
        ParamCase{"Password=\"abc;Server=x", "Server", false, true, "x"},
        ParamCase{"Password=\"", "Password", false, true, ""},
        ParamCase{"Password=\"a\"\"", "Password", false, true, "a\""}));

TEST(QuoteConnectionValue, ReadsBackUnchanged) {
  const std::string values[] = {"",   "plain", "a;b",     "a\"b",    " lead", "trail ",
                                "\"", ";",     "x\"\";y", "\tx\r\n", "\"q\"", "a=b"};
  for (const std::string& v : values) {
    // The neighbours on both sides show that a quoted ";" does not split the string early or
    // swallow the next key. Looking up "key" for "Key" also relies on matching being
    // case-insensitive by default.
    const std::string cs = "Before=1;Key=" + QuoteConnectionValue(v) + ";After=2";
    std::string got;
    EXPECT_TRUE(GetConnectionParam(cs, "key", got)) << cs;
    EXPECT_EQ(got, v) << cs;
    EXPECT_TRUE(GetConnectionParam(cs, "after", got)) << cs;
    EXPECT_EQ(got, "2") << cs;
  }
  EXPECT_EQ(QuoteConnectionValue("plain value"), "plain value");
  // The ";" forces the quotes around the value and the inner quote is doubled, while the inner
  // blank above needs neither.
  EXPECT_EQ(QuoteConnectionValue("a;\"b"), "\"a;\"\"b\"");
}

}  // namespace
}  // namespace ovnet
