/*
 * Checks, inside the test process, the way from command line and settings file to a request.
 * LoadParameters merges ovnetcmd.ini with the arguments into a ParameterList, ReadRunSettings
 * picks the connection and service values out of such a list, and AddRequestFields turns the
 * remaining entries into fields of a utField tree. ToEntries, MakeList and Children convert
 * between these types and plain name and value pairs, so one comparison covers names, values and
 * order. The locale constant has to be initialised before the first argument is converted.
 * Expected texts hold Windows-1252 bytes, whatever encoding the input had.
 */
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AddRequestFields.h"
#include "IniFile.h"
#include "ParameterList.h"
#include "RunSettings.h"
#include "acuText.h"
#include "support/TestSupport.h"

namespace ovnet {
namespace {

// Arguments are converted from the console encoding, decided once per process: make it
// UTF-8 before anything asks.
const bool kUtf8Locale = [] { return setenv("LC_ALL", "C.UTF-8", 1) == 0; }();

using Entries = std::vector<std::pair<std::string, std::string>>;

// Names come out with their stored spelling. Lookup ignores ASCII case, so this is where a test
// sees whether "SVR" or "svr" was kept.
Entries ToEntries(const ParameterList& list) {
  Entries out;
  for (const Parameter& p : list.Entries()) out.emplace_back(p.Name, p.Value);
  return out;
}

// Append adds without looking for an equal name, so a list with duplicates, such as the two "nome"
// entries further down, can be built here. Replacing and removing belong to LoadParameters.
ParameterList MakeList(const Entries& entries) {
  ParameterList list;
  for (const auto& [name, value] : entries) list.Append(name, value);
  return list;
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // that lives until the call returns.
    std::string pattern = (std::filesystem::temp_directory_path() / "params_test.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  // The destructor deletes the directory, so a copy would delete it while the other object still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string Write(std::string_view name, std::string_view bytes) const {
    // The stream is a temporary that is closed at the end of this statement, so the bytes are on
    // file before the path is returned. Binary mode keeps line ends and encoded bytes as given.
    std::ofstream(File(name), std::ios::binary) << bytes;
    return File(name);
  }

 private:
  std::string path_;
};

// One run of LoadParameters. An absent settings value means that no file is written, which is not
// the same as an empty file; expected is compared in order.
struct LoadCase {
  const char* what;
  std::optional<std::string_view> settings;  // content of ovnetcmd.ini, if there is one
  std::vector<std::string> args;
  Entries expected;
};

// The path handed over names a program that need not exist: only the name of the .ini file beside
// it is derived from it.
TEST(LoadParameters, SettingsFileThenArguments) {
  // The case with "Jo\xC3\xA3o" expects the single byte \xE3, which holds only when the console
  // counts as UTF-8. Stopping here keeps a locale problem from looking like a parsing failure.
  ASSERT_TRUE(kUtf8Locale && ConsoleIsUtf8());
  // The first character of an argument is dropped whatever it is, so "svr:host" yields the name
  // "vr". Replacing keeps the place and spelling of the first entry: SVR=a, PT=1 followed by /x:1
  // /svr:b gives SVR=b, PT=1, x=1. An argument without a value removes the entry, while an empty
  // value from the settings file stays in the list.
  const LoadCase cases[] = {
      {"colons after the first belong to the value",
       {},
       {"/svr:host:8080"},
       {{"svr", "host:8080"}}},
      {"any switch mark", {}, {"-svr:host"}, {{"svr", "host"}}},
      {"no mark loses a letter", {}, {"svr:host"}, {{"vr", "host"}}},
      {"value keeps case and blanks", {}, {"/Nome:Ana  Maria "}, {{"Nome", "Ana  Maria "}}},
      {"arguments are console text", {}, {"/nome:Jo\xC3\xA3o"}, {{"nome", "Jo\xE3o"}}},
      {"no colon and nothing to remove", {}, {"/x", "", "/"}, {}},
      {"empty name", {}, {"/:v"}, {{"", "v"}}},
      {"settings first, in file order",
       "[Default]\nSVR=a\nPT=1\nCidade=Recife\n",
       {"/uc:5"},
       {{"SVR", "a"}, {"PT", "1"}, {"Cidade", "Recife"}, {"uc", "5"}}},
      {"an argument replaces in place, any case",
       "[Default]\nSVR=a\nPT=1\n",
       {"/x:1", "/svr:b"},
       {{"SVR", "b"}, {"PT", "1"}, {"x", "1"}}},
      {"a later argument replaces an earlier one",
       {},
       {"/a:1", "/b:2", "/A:3"},
       {{"a", "3"}, {"b", "2"}}},
      {"/p: removes", "[Default]\nP=secret\nU=ana\n", {"/p:"}, {{"U", "ana"}}},
      {"/p removes", "[Default]\nP=secret\nU=ana\n", {"/P"}, {{"U", "ana"}}},
      {"/cs removes", "[Default]\nCS=\n", {"/cs"}, {}},
      {"empty settings values stay",
       "[Default]\nCS=\nP=\n",
       {"/u:x"},
       {{"CS", ""}, {"P", ""}, {"u", "x"}}},
      {"UTF-8 settings file",
       "\xEF\xBB\xBF"
       "[Default]\nCidade=S\xC3\xA3o Paulo\n",
       {"/x:1"},
       {{"Cidade", "S\xE3o Paulo"}, {"x", "1"}}},
      {"Windows-1252 settings file",
       "[Default]\nCidade=S\xE3o Paulo\n",
       {"/x:1"},
       {{"Cidade", "S\xE3o Paulo"}, {"x", "1"}}},
      {"no section Default", "[Other]\nSVR=a\n", {"/x:1"}, {{"x", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case keeps the settings file of one case from being read by the
    // next.
    TempDir dir;
    if (c.settings) dir.Write("ovnetcmd.ini", *c.settings);
    const auto params = LoadParameters(dir.File("ovnetcmd"), c.args);
    // Reading through an empty optional is undefined, so this must stop the test. It also shows
    // that arguments which leave no entries still give a list, an empty one.
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(ToEntries(*params), c.expected);
  }
}

// Without arguments the result is no list at all, not an empty one, even though the file holds a
// valid entry.
TEST(LoadParameters, NoArgumentsIgnoresTheSettingsFile) {
  TempDir dir;
  dir.Write("ovnetcmd.ini", "[Default]\nSVR=a\n");
  EXPECT_FALSE(LoadParameters(dir.File("ovnetcmd"), {}).has_value());
}

// A directory under the file's name cannot be read as a file even by root, whereas a file without
// read permission could be. The arguments still take effect.
TEST(LoadParameters, UnreadableSettingsFileGivesNoEntries) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("ovnetcmd.ini"));  // exists, cannot be read
  const auto params = LoadParameters(dir.File("ovnetcmd"), {"/x:1"});
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(ToEntries(*params), (Entries{{"x", "1"}}));
}

// The stored N\xE3O is found as n\xE3o because just the N and the O are folded. \xE3 and \xC3
// differ by 0x20, as ASCII letters of different case do, but lie outside the ASCII range and stay
// distinct. The search for "XML" shows that a prefix of a name does not match.
TEST(ParameterList, NamesIgnoreOnlyAsciiCase) {
  ParameterList list;
  list.Append("XMLFile", "a");
  list.Append("N\xE3O", "b");
  ASSERT_NE(list.Find("xmlfile"), nullptr);
  EXPECT_EQ(list.Find("xmlfile")->Value, "a");
  EXPECT_TRUE(list.Has("n\xE3o"));
  EXPECT_FALSE(list.Has("N\xC3O"));  // "ã" and "Ã" are different names
  EXPECT_EQ(list.Find("XML"), nullptr);
}

// The search ignores case and starts after the last slash. Where ".exe" is found, those four
// characters become ".ini" and the rest stays, so "prog.exec" turns into "prog.inic"; where it is
// not found, ".ini" is appended.
TEST(SettingsFileName, ReplacesTheFirstExeOfTheFileName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/opt/ov/ovnetcmd", "/opt/ov/ovnetcmd.ini"},
      {"/opt/ov/ovnetcmd.exe", "/opt/ov/ovnetcmd.ini"},
      {"C:/ov/OVNETCMD.EXE", "C:/ov/OVNETCMD.ini"},
      {"prog.exe.exe", "prog.ini.exe"},
      {"/x.exe/prog", "/x.exe/prog.ini"},  // only the file name counts
      {"prog.exec", "prog.inic"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(SettingsFileName(path), expected) << path;
}

struct IniCase {
  const char* what;
  std::string_view text;
  std::vector<std::pair<std::string, std::string>> expected;
};

// The reader gets text, so no file is needed. For a repeated key the first value wins, with case
// ignored: A=1 then a=2 leaves A=1. That is the reverse of arguments, where the later one wins.
// Section names must match as a whole, so neither [Defaults] nor [Defaul] counts as Default.
TEST(IniReader, ReadsOneSection) {
  const IniCase cases[] = {
      {"section name ignores case", "[default]\nA=1\n", {{"A", "1"}}},
      {"blanks around names, keys and values",
       "  [ Default ]  \n\t key  =  v a l \t\n",
       {{"key", "v a l"}}},
      {"CR LF line ends, no final line end", "[Default]\r\nA=1\r\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"file order", "[Default]\nZ=1\nA=2\nM=3\n", {{"Z", "1"}, {"A", "2"}, {"M", "3"}}},
      {"comments, blank and bare lines",
       "[Default]\n;A=1\n#B=2\n  ;C=3\n\n   \nbare\nD=4\n",
       {{"D", "4"}}},
      {"split at the first =", "[Default]\nK=a=b;c\n", {{"K", "a=b;c"}}},
      {"empty value", "[Default]\nK=\nL =  \n", {{"K", ""}, {"L", ""}}},
      {"other sections around it",
       "X=0\n[Other]\nX=1\n[Default]\nA=1\n[More]\nB=2\n",
       {{"A", "1"}}},
      {"a repeated key keeps its first value", "[Default]\nA=1\na=2\n", {{"A", "1"}}},
      {"only the first section of that name", "[Default]\nA=1\n[DEFAULT]\nB=2\n", {{"A", "1"}}},
      {"missing section", "[Defaults]\nA=1\n[Defaul]\nB=2\n", {}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Entries got;
    for (const IniEntry& e : ReadIniSection(c.text, "Default")) got.emplace_back(e.Key, e.Value);
    EXPECT_EQ(got, c.expected);
  }
}

// Every required parameter present, with valid values.
Entries Complete() {
  // UC and SVC are integer texts here, so this list gives a service code of 7 and an empty signal
  // name. Tests below change one entry of it and rely on the others being valid.
  return {{"SVR", "srv"}, {"PT", "5345"}, {"S", "SYS"}, {"U", "ana"}, {"UC", "12"}, {"SVC", "7"}};
}

// The lower-case names show that lookup ignores case. "012" is decimal 12, not octal, and "$10" is
// hexadecimal 16. The service text is no integer, so it becomes the signal name and the code is 0.
TEST(ReadRunSettings, TakesEveryField) {
  const RunSettings s = ReadRunSettings(MakeList({{"chn", "C1"},
                                                  {"svr", "srv"},
                                                  {"pt", "x5345"},
                                                  {"s", "SYS"},
                                                  {"u", "ana"},
                                                  {"p", "pw"},
                                                  {"ac", "audit"},
                                                  {"cs", ""},
                                                  {"dla", "2"},
                                                  {"dld", "$10"},
                                                  {"uc", "012"},
                                                  {"svc", "ConsultarCliente"}}));
  EXPECT_EQ(s.Channel, "C1");
  EXPECT_EQ(s.ServerName, "srv");
  EXPECT_EQ(s.PortNumber, "x5345");  // not checked for digits
  EXPECT_EQ(s.SystemCode, "SYS");
  EXPECT_EQ(s.UserName, "ana");
  EXPECT_EQ(s.Password, "pw");
  EXPECT_EQ(s.AuditContext, "audit");
  // The value of "cs" is empty: that the entry is there is enough to switch this on.
  EXPECT_TRUE(s.CaseSensitiveNames);
  EXPECT_EQ(s.DelayBefore, 2);
  EXPECT_EQ(s.DelayAfter, 16);
  EXPECT_EQ(s.UseCaseCode, 12);
  EXPECT_EQ(s.ServiceCode, 0);
  EXPECT_EQ(s.SignalName, "ConsultarCliente");

  // The second list has just the required entries, so what follows checks the defaults of the
  // optional ones.
  const RunSettings d = ReadRunSettings(MakeList(Complete()));
  EXPECT_EQ(d.Channel, "");
  EXPECT_EQ(d.Password, "");
  EXPECT_EQ(d.AuditContext, "");
  EXPECT_FALSE(d.CaseSensitiveNames);
  EXPECT_EQ(d.DelayBefore, 0);
  EXPECT_EQ(d.DelayAfter, 0);
  EXPECT_EQ(d.ServiceCode, 7);
  EXPECT_EQ(d.SignalName, "");
}

// An entry with an empty value counts as present. LoadParameters can produce such entries from
// lines like "SVR=" in the settings file. UC needs a number here, since an empty text is refused
// as not numeric.
TEST(ReadRunSettings, EmptyValuesPassThePresenceChecks) {
  const RunSettings s = ReadRunSettings(
      MakeList({{"SVR", ""}, {"PT", ""}, {"S", ""}, {"U", ""}, {"UC", "1"}, {"SVC", ""}}));
  EXPECT_EQ(s.ServerName, "");
  EXPECT_EQ(s.ServiceCode, 0);
  EXPECT_EQ(s.SignalName, "");
}

// The order is SVR, PT, S, U, UC present, UC numeric, SVC present. Most rows have a later fault
// too, which must not be the one reported: with UC=12a and no SVC, the message is about the
// number, not the missing service.
TEST(ReadRunSettings, FirstFailureInFixedOrder) {
  // The literals are split after \xF3 because a hex escape takes in as many hex digits as follow,
  // and the d of "digo" is one.
  const std::pair<Entries, std::string_view> cases[] = {
      {{{"UC", "x"}}, "Servidor nao informado."},
      {{{"SVR", "a"}, {"S", "b"}}, "Porta nao informada."},
      {{{"SVR", "a"}, {"PT", "1"}, {"U", "c"}},
       "C\xF3"
       "digo de sistema nao informado."},
      {{{"SVR", "a"}, {"PT", "1"}, {"S", "b"}, {"SVC", "1"}}, "Usu\xE1rio nao informado."},
      {{{"SVR", "a"}, {"PT", "1"}, {"S", "b"}, {"U", "c"}, {"DLA", "x"}},
       "C\xF3"
       "digo do caso de uso n\xE3o informado."},
      {{{"SVR", "a"}, {"PT", "1"}, {"S", "b"}, {"U", "c"}, {"UC", "12a"}},
       "C\xF3"
       "digo de servi\xE7o n\xE3o num\xE9rico."},
      {{{"SVR", "a"}, {"PT", "1"}, {"S", "b"}, {"U", "c"}, {"UC", "1"}},
       "C\xF3"
       "digo de servi\xE7o n\xE3o informado."},
  };
  for (const auto& [entries, message] : cases)
    EXPECT_THROW_MSG(ReadRunSettings(MakeList(entries)), std::runtime_error, std::string(message));
}

// Complete() with the value of one entry replaced, or the entry added; empty values too.
ParameterList CompleteWith(std::string_view name, std::string_view value) {
  Entries e = Complete();
  // The comparison is exact, so the name must be spelled as in Complete(): "uc" would be added as
  // a second entry beside "UC".
  auto it = std::find_if(e.begin(), e.end(), [&](const auto& p) { return p.first == name; });
  if (it != e.end())
    it->second = value;
  else
    e.emplace_back(name, value);
  return MakeList(e);
}

// A leading $, x or 0x marks hexadecimal. Leading blanks and a sign are accepted, a trailing blank
// is not. The range is that of int32_t and is judged by value, not by length: $000000001 is 1,
// while 2147483648 is one too many. A row without a number expects an exception.
TEST(ReadRunSettings, IntegerTexts) {
  const std::pair<std::string_view, std::optional<int32_t>> useCases[] = {
      {"12", 12},
      {"012", 12},
      {"$1F", 31},
      {"x1f", 31},
      {"0X1F", 31},
      {"-5", -5},
      {" 7", 7},
      {"+3", 3},
      {"-2147483648", INT32_MIN},
      {"$000000001", 1},
      {"7 ", std::nullopt},
      {"12a", std::nullopt},
      {"2147483648", std::nullopt},
      {"$100000000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, value] : useCases) {
    SCOPED_TRACE(std::string("UC \"") + std::string(text) + "\"");
    if (value) {
      EXPECT_EQ(ReadRunSettings(CompleteWith("UC", text)).UseCaseCode, *value);
    } else {
      EXPECT_THROW_MSG(ReadRunSettings(CompleteWith("UC", text)), std::runtime_error,
                       "C\xF3"
                       "digo de servi\xE7o n\xE3o num\xE9rico.");
    }
  }
}

// Unlike UC, a delay that is no integer raises no error and counts as 0. A service text that is no
// integer is kept as the signal name, blanks included.
TEST(ReadRunSettings, ServiceAndDelays) {
  struct Case {
    std::string_view svc, dla;
    int32_t serviceCode;
    std::string_view signalName;
    int32_t delay;
  };
  const Case cases[] = {
      {"7", "3", 7, "", 3},
      {"$C", "-5", 12, "", -5},  // a negative delay is kept; only positive ones wait
      {"ConsultarCliente", "abc", 0, "ConsultarCliente", 0},
      {" 7 ", "", 0, " 7 ", 0},  // not an integer text: a signal name, unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.svc));
    ParameterList list = CompleteWith("SVC", c.svc);
    list.Append("DLA", c.dla);
    const RunSettings s = ReadRunSettings(list);
    EXPECT_EQ(s.ServiceCode, c.serviceCode);
    EXPECT_EQ(s.SignalName, c.signalName);
    EXPECT_EQ(s.DelayBefore, c.delay);
  }
}

TEST(UsageLine, NamesTheProgramAndEverySwitch) {
  EXPECT_EQ(UsageLine("ovnetcmd"),
            "Uso: ovnetcmd /chn:<Channel Name> /svr:<Server Name> /pt:<Port Number> "
            "/s:<System Code> /u:<User Name> /p:<Password> /uc:<Use Case Code> "
            "/svc:<Service Code> /ac:<Audit Context> [outros parametros especificos para o "
            "caso de uso]");
}

// name=value of the root's children, in order.
Entries Children(const utField& root) {
  // Reads one level: attributes and deeper fields do not appear in the result.
  Entries out;
  for (const utField& f : root.Children()) out.emplace_back(f.Name(), f.AsText());
  return out;
}

// Reserved names are matched without regard to case, so Svr and Cs give no field, while UCID does.
// Two entries named nome give two fields. Upper-casing touches ASCII letters only: n\xE3o_a1
// becomes N\xE3O_A1.
TEST(AddRequestFields, OneFieldPerEntryExceptReservedKeys) {
  const Entries params = {{"Svr", "host"},      {"nome", "Ana"}, {"Cs", ""},   {"n\xE3o_a1", "x"},
                          {"Cidade", "Recife"}, {"nome", "Bia"}, {"UCID", "9"}};
  struct Case {
    bool keepCase;
    Entries expected;
  };
  const Case cases[] = {
      {false,
       {{"NOME", "Ana"}, {"N\xE3O_A1", "x"}, {"CIDADE", "Recife"}, {"NOME", "Bia"}, {"UCID", "9"}}},
      {true,
       {{"nome", "Ana"}, {"n\xE3o_a1", "x"}, {"Cidade", "Recife"}, {"nome", "Bia"}, {"UCID", "9"}}},
  };
  for (const auto& c : cases) {
    // AddRequestFields adds to what the root already holds, so each case needs its own.
    utField root;
    AddRequestFields(MakeList(params), kCmdReservedKeys, c.keepCase, root);
    EXPECT_EQ(Children(root), c.expected);
  }
}

// The file's children go in at the position of the xmlfile entry: X from before it, then A and B,
// then Y. The root takes the name and attributes of the file's root element but keeps the field
// added earlier.
TEST(AddRequestFields, XmlFileFieldsComeWhereTheEntryIs) {
  TempDir dir;
  // A UTF-8 file, as an editor writes it.
  const std::string file = dir.Write("req.xml", "<REQ ID=\"1\"><A>n\xC3\xA3o</A><B>2</B></REQ>");
  utField root;
  // A different name beforehand makes it visible that the file's root name replaces it.
  root.SetName("SYSMSG");
  AddRequestFields(MakeList({{"x", "1"}, {"xmlfile", file}, {"Y", "2"}}), kCmdReservedKeys, false,
                   root);
  EXPECT_EQ(root.Name(), "REQ");
  EXPECT_EQ(Children(root), (Entries{{"X", "1"}, {"A", "n\xE3o"}, {"B", "2"}, {"Y", "2"}}));
  ASSERT_TRUE(root.HasAttribute("ID"));
  EXPECT_EQ(root.Attribute("ID").AsText(), "1");
}

// The two failures have different sources: opening the file reports the path with the system's
// reason, and adding a field refuses a name that contains a semicolon.
TEST(AddRequestFields, Errors) {
  TempDir dir;
  const std::string missing = dir.File("none.xml");
  utField root;
  EXPECT_THROW_MSG(
      AddRequestFields(MakeList({{"XMLFILE", missing}}), kCmdReservedKeys, false, root),
      std::runtime_error, "Cannot open file \"" + missing + "\". No such file or directory");
  EXPECT_THROW_MSG(AddRequestFields(MakeList({{"a;b", "1"}}), kCmdReservedKeys, true, root),
                   EFieldError, "Nome de campo n\xE3o pode conter o caractere \";\".");
}

}  // namespace
}  // namespace ovnet
