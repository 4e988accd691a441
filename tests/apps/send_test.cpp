// ovnetsend end to end: a copy of the program in a temporary directory runs against the
// simulator; the tests check its output, its exit code and the one message it sends.

#include <memory>
#include <string>
#include <vector>

#include "ProgramCopy.h"
#include "SendRun.h"
#include "support/TestSupport.h"
#include "utuFields.h"
#include "utuSysUtils.h"

namespace ovnet {
namespace {

using testing::ClosedPort;
using testing::Conversation;
using testing::ErrorOf;
using testing::ExpectTail;
using testing::Lines;
using testing::ParseExchanges;
using testing::ProgramCopy;
using testing::ProgramResult;
using testing::Result;
using testing::SimProcess;

using Strings = std::vector<std::string>;

// Each test gets its own copy of the program and, if it calls StartSim, a simulator. Args reads
// the simulator's port through sim_, so StartSim must come first. sim_ is declared last and so
// destroyed first, before the copy whose directory holds its scenario file.
class SendTest : public ::testing::Test {
 protected:
  void StartSim(const std::string& rules) {
    program_.Write("scenario.xml", "<Scenario>" + rules + "</Scenario>");
    // Calling this again replaces the simulator, so its record of exchanges starts empty. The new
    // object is built before the old one is destroyed, and the port has to be asked for afresh, as
    // Args does on each call.
    sim_ = std::make_unique<SimProcess>(Strings{"--scenario", program_.PathOf("scenario.xml")});
  }
  // Server and port of the simulator, then extra.
  Strings Args(const Strings& extra) const {
    Strings args{"/svr:127.0.0.1", "/pt:" + std::to_string(sim_->Port())};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  ProgramCopy program_{"ovnetsend"};
  std::unique_ptr<SimProcess> sim_;
};

// With no rules the simulator answers with the request's fields inside Retorno. The fields follow
// the list: S and U from the settings file, then nome and cs. Server, port, ucid and svc give no
// fields; the last two show up in the message header as Context 77 and Code 25.
TEST_F(SendTest, AnsweredRequestIsTheOnlyMessageAndNamesKeepTheirCase) {
  StartSim("");
  // ovnetcmd's keys mean nothing here: S, U and cs become fields and nobody logs in.
  program_.Write("ovnetsend.ini", "[Default]\nS=SIS\nU=ana\n");
  ProgramResult result = program_.Run(Args({"/ucid:77", "/svc:25", "/nome:Ana", "/cs:1"}));
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(Lines(result.Stdout), (Strings{
                                      "XML da requisi\xE7\xE3o:",
                                      "<SYSMSG SignalName=\"\">",
                                      "  <S>SIS</S>",
                                      "  <U>ana</U>",
                                      "  <nome>Ana</nome>",
                                      "  <cs>1</cs>",
                                      "</SYSMSG>",
                                      "",
                                      "XML do retorno:",
                                      "<SYSMSG>",
                                      "  <Retorno>",
                                      "    <S>SIS</S>",
                                      "    <U>ana</U>",
                                      "    <nome>Ana</nome>",
                                      "    <cs>1</cs>",
                                      "  </Retorno>",
                                      "</SYSMSG>",
                                      "",
                                      Result(0),
                                  }));
  auto exchanges = ParseExchanges(sim_->Exchanges());
  // Guards the indexing below, and shows that no login or other message went along with the
  // request.
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].Type, 'R');
  EXPECT_EQ(exchanges[0].Seq, 1);
  EXPECT_EQ(exchanges[0].Code, 25);
  EXPECT_EQ(exchanges[0].Context, 77);
  EXPECT_EQ(exchanges[0].Extra, 0);
  EXPECT_EQ(exchanges[0].Signal, "");
}

// An extra value that is no integer, such as "tres", is sent as 0 without an error, and $10 is
// hexadecimal 16. A service name travels as the signal with code 0.
TEST_F(SendTest, ExtraAndServiceReachTheHeader) {
  struct Case {
    Strings args;
    int code, extra;
    const char* signal;
  } cases[] = {
      {{"/svc:25"}, 25, 0, ""},
      {{"/svc:25", "/snd:3"}, 25, 3, ""},
      {{"/svc:25", "/snd:$10"}, 25, 16, ""},
      {{"/svc:25", "/snd:tres"}, 25, 0, ""},
      {{"/svc:Consultar"}, 0, 0, "Consultar"},
  };
  for (Case& c : cases) {
    StartSim("");
    // Added at the end so that args[0] stays the service switch, which labels the failures below.
    c.args.push_back("/ucid:5");
    ProgramResult result = program_.Run(Args(c.args));
    EXPECT_EQ(result.ExitCode, 0);
    auto exchanges = ParseExchanges(sim_->Exchanges());
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].Code, c.code) << c.args[0];
    EXPECT_EQ(exchanges[0].Extra, c.extra) << c.args[0];
    EXPECT_EQ(exchanges[0].Signal, c.signal) << c.args[0];
  }
}

TEST_F(SendTest, NoArgumentsPrintsTheUsageLine) {
  ProgramResult result = program_.Run({});
  EXPECT_EQ(result.ExitCode, 6);
  EXPECT_EQ(Lines(result.Stdout),
            (Strings{"Uso: ovnetsend /svr:<Server Name> /pt:<Port Number> /ucid:<Use Case ID> "
                     "/svc:<Service Code> /XMLFile:<XML File Name>",
                     Result(6)}));
}

// The checks run in the order server, port, ucid present, ucid numeric, service. The row with ucid
// "abc" has no service either, yet the message is about the ucid.
TEST_F(SendTest, MissingOrInvalidParameterStopsBeforeConnecting) {
  StartSim("");
  // Rows leave out the server or the port, so they cannot be built with Args, which puts in both.
  const std::string port = "/pt:" + std::to_string(sim_->Port());
  struct Case {
    Strings args;
    std::string message;
  } cases[] = {
      {{port, "/ucid:1", "/svc:1"}, "Servidor nao informado."},
      {{"/svr:127.0.0.1", "/ucid:1", "/svc:1"}, "Porta nao informada."},
      {{"/svr:127.0.0.1", port, "/svc:1"}, "ID do caso de uso n\xE3o informado."},
      {{"/svr:127.0.0.1", port, "/ucid:abc"}, "ID do caso de uso n\xE3o num\xE9rico."},
      {{"/svr:127.0.0.1", port, "/ucid:1"},
       "C\xF3"
       "digo de servi\xE7o n\xE3o informado."},
  };
  for (const Case& c : cases) {
    ProgramResult result = program_.Run(c.args);
    EXPECT_EQ(result.ExitCode, 6) << c.message;
    EXPECT_EQ(Lines(result.Stdout), (Strings{c.message, Result(6)}));
  }
  // One simulator serves the whole table, so an empty record here covers each row: none of them
  // sent a message.
  EXPECT_TRUE(sim_->Exchanges().empty());
}

// An exit code comes from the CODE field of a refusal when there is one (17) and is 4 without it;
// the other failures here end with 6. The MESSAGE entries inside DETAIL are printed with "=> " in
// front, and OUTRO is left out.
TEST_F(SendTest, FailuresAreReportedWithTheirExitCode) {
  program_.Write("bad.xml", "<A><B></A>");
  // The expected texts are obtained by causing the same errors in this process, so the test does
  // not depend on their wording.
  const std::string malformed = ErrorOf([] { utField().LoadXML("<A><B></A>", false); });
  const std::string refusedName = ErrorOf([] { utField().AddField("a;b"); });
  struct Case {
    const char* name;
    std::string rules;
    Strings args;
    bool request;  // whether the request's XML was printed
    Strings tail;  // the last lines; a line ending in "*" is matched as a prefix
    int exitCode;
    Strings conversation;
  } cases[] = {
      {"refused with details",
       R"(<Service Code="25"><Answer Code="2"><MESSAGE>Falha</MESSAGE><CODE>17</CODE>)"
       R"(<DETAIL><MESSAGE>a</MESSAGE><OUTRO>b</OUTRO><MESSAGE>c</MESSAGE></DETAIL></Answer></Service>)",
       {},
       true,
       {"RETORNO:", "Falha", "=> a", "=> c", "", Result(17)},
       17,
       {"25->2"}},
      {"refused without a code",
       R"(<Service Code="25"><Answer Code="1"><MESSAGE>Erro</MESSAGE></Answer></Service>)",
       {},
       true,
       {"RETORNO:", "Erro", Result(4)},
       4,
       {"25->1"}},
      {"connection dropped",
       R"(<Service Code="25" Drop="1"/>)",
       {},
       true,
       {"Synapse TCP/IP Socket error *", Result(6)},
       6,
       {"25->drop"}},
      {"XML file missing",
       "",
       {"/XMLFile:nao-existe.xml"},
       false,
       {"Cannot open file \"nao-existe.xml\". No such file or directory", Result(6)},
       6,
       {}},
      {"XML file malformed", "", {"/XMLFile:bad.xml"}, false, {malformed, Result(6)}, 6, {}},
      {"refused field name", "", {"/a;b:1"}, false, {refusedName, Result(6)}, 6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSim(c.rules);
    Strings args = Args({"/ucid:5", "/svc:25"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult result = program_.Run(args);
    EXPECT_EQ(result.ExitCode, c.exitCode);
    // File and field name errors arise while the request is being built, before its XML is
    // printed. Refusals and the dropped connection come after that.
    EXPECT_EQ(result.Stdout.find("XML da requisi\xE7\xE3o:") != std::string::npos, c.request);
    EXPECT_EQ(result.Stdout.find("XML do retorno:"), std::string::npos);
    Strings lines = Lines(result.Stdout);
    ExpectTail(lines, c.tail);
    // "25->drop" shows that the request had arrived before the connection ended; an empty list
    // shows that nothing was sent.
    EXPECT_EQ(Conversation(*sim_), c.conversation);
  }
}

// The output must be exactly the message and the result line, so the connection is attempted
// before the request's XML is printed. In the second row the empty SVR passes the presence check
// and fails only when the host is looked up.
TEST_F(SendTest, ConnectionFailures) {
  struct Case {
    std::string settings;
    Strings args;
    std::string message;
  } cases[] = {
      {"",
       {"/svr:127.0.0.1", "/pt:" + std::to_string(ClosedPort())},
       "Synapse TCP/IP Socket error 10061: Connection refused"},
      {"[Default]\nSVR=\n", {"/pt:1"}, "Synapse TCP/IP Socket error 11001: Host not found"},
  };
  for (Case& c : cases) {
    // Written for each row, so the first one runs with an empty settings file.
    program_.Write("ovnetsend.ini", c.settings);
    c.args.insert(c.args.end(), {"/ucid:1", "/svc:1"});
    ProgramResult result = program_.Run(c.args);
    EXPECT_EQ(result.ExitCode, 6);
    EXPECT_EQ(Lines(result.Stdout), (Strings{c.message, Result(6)}));
  }
}

// Cidade comes from the settings file, and Item stands where /XMLFile was given, between nome and
// obs. The root takes its name and Origem from the file, with SignalName added after them. A value
// written as a CDATA section is printed as one, its "<" unescaped.
TEST_F(SendTest, FieldsKeepParameterOrderAroundTheXmlFile) {
  StartSim("");
  program_.Write("ovnetsend.ini", "[Default]\nCidade=Recife\n");
  program_.Write("pedido.xml", "<Pedido Origem=\"web\"><Item>1</Item></Pedido>");
  ProgramResult result = program_.Run(
      Args({"/ucid:5", "/svc:Gravar", "/nome:Ana", "/XMLFile:pedido.xml", "/obs:<![CDATA[a<b]]>"}));
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_NE(result.Stdout.find("XML da requisi\xE7\xE3o:\n"
                               "<Pedido Origem=\"web\" SignalName=\"Gravar\">\n"
                               "  <Cidade>Recife</Cidade>\n"
                               "  <nome>Ana</nome>\n"
                               "  <Item>1</Item>\n"
                               "  <obs><![CDATA[a<b]]></obs>\n"
                               "</Pedido>\n"),
            std::string::npos)
      << result.Stdout;
}

// The server name has blanks at both ends and the semicolon that separates parameters, so it comes
// back unchanged only if the string protects such values.
TEST(SendConnectionStringTest, CarriesServerAndPortOnly) {
  SendSettings s;
  s.ServerName = " a;b ";
  s.PortNumber = "5345";
  const std::string cs = SendConnectionString(s);
  std::string value;
  EXPECT_TRUE(GetConnectionParam(cs, "servername", value));
  EXPECT_EQ(value, s.ServerName);
  EXPECT_TRUE(GetConnectionParam(cs, "portnumber", value));
  EXPECT_EQ(value, "5345");
  // These keys must be present but empty. value still holds "5345" on entry, so the check also
  // shows that an empty parameter overwrites it.
  for (const char* key : {"systemcode", "username"}) {
    EXPECT_TRUE(GetConnectionParam(cs, key, value)) << key;
    EXPECT_EQ(value, "") << key;
  }
}

}  // namespace
}  // namespace ovnet
