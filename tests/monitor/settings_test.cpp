// The monitor's settings: defaults, the per-user and machine-wide store files (written into
// temporary XDG folders), the switches, and the connection string made from them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "MonitorSettings.h"

namespace ovnet {
namespace {

namespace fs = std::filesystem;

// Temporary XDG_CONFIG_HOME and XDG_CONFIG_DIRS, each with an optional Orvane/Zuzozidi.conf.
class XdgFolders {
 public:
  // Both folders are made even when no content is given, so a missing store means a folder without
  // its file. The variables are set last, and the temporary folder leads the machine-wide list,
  // ahead of /etc/xdg.
  XdgFolders(const std::optional<std::string>& user, const std::optional<std::string>& machine) {
    // mkdtemp writes the folder's real name over the six X's, so the pattern must be a writable
    // string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "ovnet-xdg-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    Write(root_ / "home", user);
    Write(root_ / "dirs1", machine);
    ::setenv("XDG_CONFIG_HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", ((root_ / "dirs1").string() + ":/etc/xdg").c_str(), 1);
  }
  // The variables go first, so nothing can look up a store in a folder that is already deleted.
  ~XdgFolders() {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CONFIG_DIRS");
    fs::remove_all(root_);
  }

 private:
  // nullopt leaves the folder without a file, while an empty string would give an empty file.
  static void Write(const fs::path& dir, const std::optional<std::string>& content) {
    fs::create_directories(dir / "Orvane");
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // settings are read. Binary mode keeps bytes such as \xE9 and the byte order mark as the row
    // gives them.
    if (content) std::ofstream(dir / "Orvane" / "Zuzozidi.conf", std::ios::binary) << *content;
  }
  fs::path root_;
};

// One row of the table. The last three members default to empty, so a row that leaves them out
// still checks that Login, Port and LogFile end up empty. A row that sets a port must therefore
// give it twice: inside Expected and as Port.
struct Case {
  const char* Name;
  // nullopt means that there is no such file, which is a different case from a file that holds an
  // empty value.
  std::optional<std::string> User, Machine;
  std::vector<std::string> Args;
  std::string Expected;  // the connection string
  std::string Login = "", Port = "", LogFile = "";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. A
// failure then shows the row's name instead of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.Name;
}

// The end of the string when neither a store nor a switch changes the system code or the timeout.
// It must stay above kCases, whose initializers use it: within one source file such objects are
// initialized in order of definition.
const std::string kTcpEnd = ";systemcode=48;timeout=15000";

// Some rows only make sense side by side. An empty per-user Server hides the machine-wide hostM,
// but an empty per-user Timeout lets the machine-wide 300 through, and with no per-user file that
// 300 is ignored and 15000 stays. Quoting in the result: a;b becomes "a;b", a leading blank as in
// " 5" also brings quotes, and tcp"ip becomes "tcp""ip" with the inner quote doubled. Login text
// ends up as Windows-1252 whichever way it was stored: the UTF-8 bytes C3 A9 and the single byte
// E9 both give E9.
const Case kCases[] = {
    {"Defaults",
     std::nullopt,
     std::nullopt,
     {},
     "provider=;servername=;portnumber=;systemcode=48;timeout=15000"},
    {"PerUserValues",
     "[48/Login]\nServer=hostA\nPort=5345\nProvider=tcp/ip\nLogin=ana\n",
     std::nullopt,
     {},
     "provider=tcp/ip;servername=hostA;portnumber=5345" + kTcpEnd,
     "ana",
     "5345"},
    {"ValueNamesIgnoreCase",
     "[48/Login]\nSERVER=hostA\nprovider=tcp/ip\n",
     std::nullopt,
     {},
     "provider=tcp/ip;servername=hostA;portnumber=" + kTcpEnd},
    {"MachineWideFillsEmpty",
     std::nullopt,
     "[48/Login]\nServer=hostM\nPort=1\n",
     {},
     "provider=;servername=hostM;portnumber=1" + kTcpEnd,
     "",
     "1"},
    {"EmptyPerUserValueWins",
     "[48/Login]\nServer=\n",
     "[48/Login]\nServer=hostM\n",
     {},
     "provider=;servername=;portnumber=" + kTcpEnd},
    {"EmptyPerUserTimeoutLetsMachineWideThrough",
     "[48/Login]\nTimeout=\n",
     "[48/Login]\nTimeout=300\n",
     {},
     "provider=;servername=;portnumber=;systemcode=48;timeout=300"},
    {"MachineWideTimeoutIgnoredOtherwise",
     std::nullopt,
     "[48/Login]\nTimeout=300\n",
     {},
     "provider=;servername=;portnumber=" + kTcpEnd},
    {"LoginNotReadMachineWide",
     std::nullopt,
     "[48/Login]\nLogin=ana\n",
     {},
     "provider=;servername=;portnumber=" + kTcpEnd,
     ""},
    {"PerUserListCountsAsAbsent",
     "[48/Login]\nServer=a,b\n",
     "[48/Login]\nServer=hostM\n",
     {},
     "provider=;servername=a,b;portnumber=" + kTcpEnd},
    {"QuotedCommaIsText",
     "[48/Login]\nServer=\"a,b\"\n",
     std::nullopt,
     {},
     "provider=;servername=\"\"\"a,b\"\"\";portnumber=" + kTcpEnd},
    {"MachineWideListEndsItsReading",
     std::nullopt,
     "[48/Login]\nServer=hostM\nPort=1,2\nProvider=tcp/ip\n",
     {},
     "provider=tcp/ip;servername=hostM;portnumber=1,2" + kTcpEnd,
     "",
     "1,2"},
    // Values are literal text: no escapes, comments, quotes or other syntax inside them.
    {"BackslashKept",
     "[48/Login]\nServer=CORP\\jdoe\nPort=C:\\temp\\new\n",
     std::nullopt,
     {},
     "provider=;servername=CORP\\jdoe;portnumber=C:\\temp\\new" + kTcpEnd,
     "",
     "C:\\temp\\new"},
    {"SemicolonAndHashInsideAValue",
     "[48/Login]\nServer=abc;def\nPort=1#2\n",
     std::nullopt,
     {},
     "provider=;servername=\"abc;def\";portnumber=1#2" + kTcpEnd,
     "",
     "1#2"},
    {"AtSignAndQuotesKept",
     "[48/Login]\nServer=@Variant(x)\nProvider=\"tcp/ip\"\n",
     std::nullopt,
     {},
     "provider=\"\"\"tcp/ip\"\"\";servername=@Variant(x);portnumber=" + kTcpEnd},
    {"ProxyCredentialsKept",
     "[48/Login]\nProvider=http\nHTTPTunnelProxyEnabled=1\nHTTPTunnelProxyUser=CORP\\jdoe\n"
     "HTTPTunnelProxyPass=abc;def\n",
     std::nullopt,
     {},
     "provider=http;servername=;portnumber=" + kTcpEnd +
         ";HTTPTunnelURL=;HTTPTunnelUserName=;HTTPTunnelPassword=;HTTPTunnelProtocolVersion=1.1"
         ";HTTPTunnelProxyHost=;HTTPTunnelProxyPort=;HTTPTunnelProxyUser=CORP\\jdoe;"
         "HTTPTunnelProxyPass=\"abc;def\""},
    {"BlanksAroundKeyAndValueDropped",
     "[48/Login]\n  Server =  a b  \n",
     std::nullopt,
     {},
     "provider=;servername=a b;portnumber=" + kTcpEnd},
    {"FirstOfTwoLinesCounts",
     "[48/Login]\nserver=first\nSERVER=second\n",
     std::nullopt,
     {},
     "provider=;servername=first;portnumber=" + kTcpEnd},
    {"CommentLinesSkipped",
     "[48/Login]\n;Server=a\n#Server=b\nServer=c\n",
     std::nullopt,
     {},
     "provider=;servername=c;portnumber=" + kTcpEnd},
    {"Windows1252Text",
     "[48/Login]\nLogin=Jos\xE9\n",
     std::nullopt,
     {},
     "provider=;servername=;portnumber=" + kTcpEnd,
     "Jos\xE9"},
    {"Utf8TextWithByteOrderMark",
     "\xEF\xBB\xBF[48/Login]\nLogin=Jos\xC3\xA9\n",
     std::nullopt,
     {},
     "provider=;servername=;portnumber=" + kTcpEnd,
     "Jos\xE9"},
    {"Utf8TextWithoutMark",
     "[48/Login]\nLogin=Jos\xC3\xA9\n",
     std::nullopt,
     {},
     "provider=;servername=;portnumber=" + kTcpEnd,
     "Jos\xE9"},
    {"GroupNameIgnoresCase",
     "[48/LOGIN]\nServer=hostA\n",
     std::nullopt,
     {},
     "provider=;servername=hostA;portnumber=" + kTcpEnd},
    {"OtherGroupIgnored",
     "[47/Login]\nServer=hostA\n",
     std::nullopt,
     {},
     "provider=;servername=;portnumber=" + kTcpEnd},
    {"SwitchesOverrideStore",
     "[48/Login]\nServer=hostA\n",
     std::nullopt,
     {"/SERVER:HostB", "/port:77", "/provider:tcp/ip", "/systemcode:12", "/timeout:5"},
     "provider=tcp/ip;servername=HostB;portnumber=77;systemcode=12;timeout=5",
     "",
     "77"},
    {"EmptySwitchValueReplaces",
     "[48/Login]\nServer=hostA\n",
     std::nullopt,
     {"/server:"},
     "provider=;servername=;portnumber=" + kTcpEnd},
    {"LaterSwitchWins",
     std::nullopt,
     std::nullopt,
     {"/server:a", "/server:b"},
     "provider=;servername=b;portnumber=" + kTcpEnd},
    {"SwitchOnlyAtStart",
     std::nullopt,
     std::nullopt,
     {"x/port:1", "server:a"},
     "provider=;servername=;portnumber=" + kTcpEnd},
    {"SwitchTextInsideValueStaysThere",
     std::nullopt,
     std::nullopt,
     {"/provider:HTTP", "/httptunnelurl:http://h/x/port:9"},
     "provider=HTTP;servername=;portnumber=" + kTcpEnd +
         ";HTTPTunnelURL=http://h/x/port:9;HTTPTunnelUserName=;HTTPTunnelPassword=;"
         "HTTPTunnelProtocolVersion=1.1"},
    {"ProxyKeysWithExactlyOne",
     std::nullopt,
     std::nullopt,
     {"/PROVIDER:http", "/httptunnelproxyenabled:1", "/httptunnelproxyhost:px"},
     "provider=http;servername=;portnumber=" + kTcpEnd +
         ";HTTPTunnelURL=;HTTPTunnelUserName=;HTTPTunnelPassword=;HTTPTunnelProtocolVersion=1.1"
         ";HTTPTunnelProxyHost=px;HTTPTunnelProxyPort=;HTTPTunnelProxyUser=;"
         "HTTPTunnelProxyPass="},
    {"ProxyKeysNotWithTrue",
     std::nullopt,
     std::nullopt,
     {"/provider:http", "/httptunnelproxyenabled:true"},
     "provider=http;servername=;portnumber=" + kTcpEnd +
         ";HTTPTunnelURL=;HTTPTunnelUserName=;HTTPTunnelPassword=;HTTPTunnelProtocolVersion=1.1"},
    {"ProxyKeysNotWithBlankOne",
     std::nullopt,
     "[48/Login]\nHTTPTunnelProxyEnabled=\" 1\"\n",
     {"/provider:http"},
     "provider=http;servername=;portnumber=" + kTcpEnd +
         ";HTTPTunnelURL=;HTTPTunnelUserName=;HTTPTunnelPassword=;HTTPTunnelProtocolVersion=1.1"},
    {"ValuesNeedingQuotes",
     std::nullopt,
     std::nullopt,
     {"/server:a;b", "/port: 5", "/provider:tcp\"ip"},
     "provider=\"tcp\"\"ip\";servername=\"a;b\";portnumber=\" 5\"" + kTcpEnd,
     "",
     " 5"},
    {"FileSwitches",
     std::nullopt,
     std::nullopt,
     {"/file:/tmp/Log.txt", "/login:Ana", "/errorsfile:e"},
     "provider=;servername=;portnumber=" + kTcpEnd,
     "Ana",
     "",
     "/tmp/Log.txt"},
};

// Carries only the parameter type. Folders and settings are built in the test body, so every row
// starts from fresh ones.
class SettingsTable : public ::testing::TestWithParam<Case> {};

TEST_P(SettingsTable, ConnectionString) {
  const Case& c = GetParam();
  // Must come before the store is read, since it sets the variables that lead there, and must live
  // until the reading is done.
  XdgFolders folders(c.User, c.Machine);
  MonitorSettings settings;
  ReadRegistrySettings(settings);
  // Runs after the store so that switches replace stored values: with Server=hostA in the file and
  // /SERVER:HostB given, HostB remains. An empty switch value replaces too, so /server: clears
  // hostA.
  ReadCommandLine(settings, c.Args);
  // Server, port and system code are passed apart from the settings, so a caller can build the
  // string for other values than the stored ones. The checks are EXPECTs, so a wrong string does
  // not hide a wrong login or port.
  EXPECT_EQ(BuildConnectionString(settings, settings.Server, settings.Port, settings.SystemCode),
            c.Expected);
  // The login does not appear in the connection string, so only this check covers it.
  EXPECT_EQ(settings.Login, c.Login);
  // The port as stored, before any quoting: the row with "/port: 5" keeps a blank and a 5 here,
  // while the string shows them in quotes.
  EXPECT_EQ(settings.Port, c.Port);
  EXPECT_EQ(settings.LogFile, c.LogFile);
}

// The row's name becomes the last part of the test's name, so names must be unique and made of
// letters, digits or underscores; GoogleTest refuses others.
INSTANTIATE_TEST_SUITE_P(Monitor, SettingsTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Checks only how the two paths are formed. No store is read, so the folders named here need not
// exist.
TEST(MonitorSettings, StoreFilesFollowTheEnvironment) {
  ::setenv("XDG_CONFIG_HOME", "/u", 1);
  ::setenv("XDG_CONFIG_DIRS", "/m1:/m2", 1);
  // Of the two machine-wide folders only the first, /m1, is used.
  RegistryFiles files = RegistryFilesFromEnvironment();
  EXPECT_EQ(files.PerUser, "/u/Orvane/Zuzozidi.conf");
  EXPECT_EQ(files.MachineWide, "/m1/Orvane/Zuzozidi.conf");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_CONFIG_DIRS");
  ::setenv("HOME", "/h", 1);
  // Asked again after the variables are gone: the answer must follow the environment of the moment
  // and not one remembered from the first call. The per-user path now falls back to .config under
  // HOME and the machine-wide one to /etc/xdg.
  files = RegistryFilesFromEnvironment();
  EXPECT_EQ(files.PerUser, "/h/.config/Orvane/Zuzozidi.conf");
  EXPECT_EQ(files.MachineWide, "/etc/xdg/Orvane/Zuzozidi.conf");
}

TEST(MonitorSettings, PasswordsMaskedOnlyForDisplay) {
  MonitorSettings settings;
  // The first password holds a semicolon and a quote, so that masking and quoting are both put to
  // the test on it.
  ReadCommandLine(settings, {"/provider:http", "/httptunnelpassword:s;e\"cret",
                             "/httptunnelproxyenabled:1", "/httptunnelproxypass:p"});
  const std::string shown = BuildConnectionString(settings, "", "", "48", true);
  EXPECT_NE(shown.find(";HTTPTunnelPassword=********;"), std::string::npos) << shown;
  // This password has one character and still shows eight asterisks, so the mask does not tell the
  // length. No semicolon is looked for after it because this key ends the string.
  EXPECT_NE(shown.find(";HTTPTunnelProxyPass=********"), std::string::npos) << shown;
  // The search is for the part after the quote character. That part reads the same in the raw and
  // in the quoted form, so a leak in either form would be found.
  EXPECT_EQ(shown.find("cret"), std::string::npos);
  // Without the last argument nothing is masked; this is the form to connect with. The semicolon
  // in the password forces quotes around it, and its own quote is doubled: s;e"cret becomes
  // "s;e""cret".
  const std::string real = BuildConnectionString(settings, "", "", "48");
  EXPECT_NE(real.find(";HTTPTunnelPassword=\"s;e\"\"cret\";"), std::string::npos) << real;
  // An empty password stays empty.
  settings.HTTPTunnelPassword.clear();
  // With masking on, an empty password gives no asterisks, so the display still tells whether one
  // is set.
  EXPECT_NE(BuildConnectionString(settings, "", "", "48", true).find(";HTTPTunnelPassword=;"),
            std::string::npos);
}

}  // namespace
}  // namespace ovnet
