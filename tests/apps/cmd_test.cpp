// ovnetcmd end to end: a copy of the program in a temporary directory runs against the
// simulator; the tests check its output, its exit code and what reached the server.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CmdRun.h"
#include "ProgramCopy.h"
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

// Blanks and ";" and a quote: a connection string that does not quote it would cut it up.
const std::string kPassword = " Se;gr\"edo ";

// Gives each test its own copy of ovnetcmd and, once StartSim has run, a simulator for it to talk
// to. The usual order is StartSim, then Args, then Run, and last the simulator's log. Tests about
// failures before or without a connection leave some of these out.
class CmdTest : public ::testing::Test {
 protected:
  // Start the simulator with a scenario made of these rules.
  void StartSim(const std::string& rules) {
    // The file has to be complete before the simulator starts, since its path is passed on the
    // command line. A later call in the same test overwrites it.
    program_.Write("scenario.xml", "<Scenario>" + rules + "</Scenario>");
    // Assigning here replaces an earlier simulator, so its port and its log are gone. Tests that
    // call StartSim in a loop can therefore compare the whole log of each case.
    sim_ = std::make_unique<SimProcess>(Strings{"--scenario", program_.PathOf("scenario.xml")});
  }
  // Every parameter ovnetcmd needs, for use case 12 on the simulator, then extra.
  Strings Args(const Strings& extra) const {
    // Reads the port from sim_, so StartSim must have been called before; without it this
    // dereferences a null pointer.
    Strings args{"/svr:127.0.0.1",  "/pt:" + std::to_string(sim_->Port()),
                 "/s:SIS",          "/u:ana",
                 "/p:" + kPassword, "/uc:12"};
    // The extras go last because a repeated switch takes its last value: a test that adds /uc:007
    // after the /uc:12 above runs use case 7.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Tests go through this rather than program_.Run so that each run is also checked for a leaked
  // password. The fragment searched for leaves out the password's outer blanks and its quote, so a
  // trimmed or re-quoted password is still found. EXPECT is used because a fatal ASSERT cannot
  // appear in a function that returns a value.
  ProgramResult Run(const Strings& args, const std::string& locale = "C") const {
    ProgramResult result = program_.Run(args, locale);
    EXPECT_EQ(result.Stdout.find("Se;gr"), std::string::npos) << "password printed";
    return result;
  }

  // Declared before sim_ so that it is destroyed after it: the simulator goes first, then the
  // directory holding its scenario file.
  ProgramCopy program_{"ovnetcmd"};
  std::unique_ptr<SimProcess> sim_;
};

// Answers service 25 of use case 12 with two named values, so that the XML and the RETORNO listing
// of a successful run can both be predicted in full.
const char* const kRetornoScenario =
    R"(<Service UseCase="12" Code="25"><Answer Code="0">)"
    R"(<Retorno><NOME>Ana</NOME><IDADE>30</IDADE></Retorno></Answer></Service>)";

// The reference run: the whole output is compared line by line, so an added, lost or reordered
// line fails here. The other tests mostly look at parts of the output.
TEST_F(CmdTest, AnsweredRunPrintsEverythingInOrderAndSendsFiveMessages) {
  StartSim(kRetornoScenario);
  // The steady clock does not move when the system time is adjusted, so the measured span can be
  // trusted as a minimum.
  auto start = std::chrono::steady_clock::now();
  ProgramResult result = Run(Args({"/svc:25", "/nome:Ana", "/dla:1", "/dld:1"}));
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(result.ExitCode, 0);
  // The C locale gives one byte for each accented letter, hence \xE7\xE3. The two empty entries
  // are the blank lines after each XML block; the newline after the result line adds no entry.
  EXPECT_EQ(Lines(result.Stdout), (Strings{
                                      "Aplicando delay de 1 segundos antes de executar...",
                                      "Executando caso de uso codigo: 12",
                                      "XML da requisi\xE7\xE3o:",
                                      "<SYSMSG SignalName=\"\">",
                                      "  <NOME>Ana</NOME>",
                                      "</SYSMSG>",
                                      "",
                                      "XML do retorno:",
                                      "<SYSMSG>",
                                      "  <Retorno>",
                                      "    <NOME>Ana</NOME>",
                                      "    <IDADE>30</IDADE>",
                                      "  </Retorno>",
                                      "</SYSMSG>",
                                      "",
                                      "RETORNO:",
                                      "NOME : Ana",
                                      "IDADE : 30",
                                      "Aplicando delay de 1 segundos apos executar...",
                                      Result(0),
                                  }));
  // One second before and one after the request make at least two. There is no upper bound, since
  // starting the process and the exchanges take time of their own.
  EXPECT_GE(elapsed, std::chrono::seconds(2));

  // Login, lookup, the request, end of the use case, logout, numbered one after another.
  auto exchanges = ParseExchanges(sim_->Exchanges());
  // Fatal on purpose: the code below indexes up to exchanges[4] and reads codes[i] for each
  // exchange.
  ASSERT_EQ(exchanges.size(), 5u);
  // Ending the use case and logging out both travel as code 4; only their contexts tell them
  // apart, which the checks after the loop do.
  const int codes[] = {5, 11, 25, 4, 4};
  for (size_t i = 0; i < exchanges.size(); ++i) {
    EXPECT_EQ(exchanges[i].Type, 'R');
    EXPECT_EQ(exchanges[i].Code, codes[i]) << i;
    EXPECT_EQ(exchanges[i].Answer, "0") << i;
    // Compared with the first number instead of a constant, so only the steps of one matter and
    // not where the numbering starts.
    EXPECT_EQ(exchanges[i].Seq, exchanges[0].Seq + static_cast<int>(i)) << i;
  }
  // The lookup is sent in the context of the session and the request in that of the use case, so
  // these two messages show the values the later ones must repeat. The login has no session yet
  // and carries 0.
  const int session = exchanges[1].Context;
  const int useCase = exchanges[2].Context;
  EXPECT_EQ(exchanges[0].Context, 0);
  EXPECT_NE(session, 0);
  EXPECT_NE(useCase, session);
  EXPECT_EQ(exchanges[2].Extra, 0);
  EXPECT_EQ(exchanges[3].Context, useCase);
  EXPECT_EQ(exchanges[4].Context, session);
}

// A Retorno with children is listed as one "name : value" line per child, a plain one as its bare
// value, and a missing one as nothing at all.
TEST_F(CmdTest, RetornoFieldIsPrintedByItsForm) {
  // All four answers sit in one scenario under different service codes, so a single simulator
  // serves every run. In service 31, A appears twice to show that duplicates are both kept, and B
  // has only a child element, so its own value is empty.
  StartSim(R"(
    <Service UseCase="12" Code="31"><Answer Code="0">
      <Retorno><A>1</A><B><C>neto</C></B><A>2</A></Retorno></Answer></Service>
    <Service UseCase="12" Code="32"><Answer Code="0"><Retorno>ok</Retorno></Answer></Service>
    <Service UseCase="12" Code="33"><Answer Code="0"><Outro>x</Outro></Answer></Service>
    <Service UseCase="12" Code="34"><Answer Code="0"><retorno>x</retorno></Answer></Service>
  )");
  struct Case {
    const char* svc;
    Strings retorno;  // the lines between "RETORNO:" and the result line
  } cases[] = {
      {"31", {"A : 1", "B : ", "A : 2"}},  // children in order, grandchildren left out
      {"32", {"ok"}},                      // a plain value
      {"33", {}},                          // no Retorno
      {"34", {}},                          // the name is matched with its case
  };
  for (const Case& c : cases) {
    ProgramResult result = Run(Args({std::string("/svc:") + c.svc}));
    EXPECT_EQ(result.ExitCode, 0) << c.svc;
    Strings lines = Lines(result.Stdout);
    Strings expected{"RETORNO:"};
    expected.insert(expected.end(), c.retorno.begin(), c.retorno.end());
    expected.push_back(Result(0));
    // Stops before the iterator arithmetic below, which would reach in front of the first line if
    // the output were too short.
    ASSERT_GE(lines.size(), expected.size()) << c.svc;
    // The compared tail starts at the heading itself. For service 33 it is just "RETORNO:" and the
    // result line, which proves that nothing was printed between them.
    EXPECT_EQ(Strings(lines.end() - static_cast<long>(expected.size()), lines.end()), expected)
        << c.svc;
  }
}

TEST_F(CmdTest, MissingOrInvalidParameterStopsBeforeDelaysAndConnection) {
  // The simulator runs although no case should reach it: a premature connection that sent a
  // message would then show up in its log.
  StartSim("");
  const std::string port = "/pt:" + std::to_string(sim_->Port());
  // Each case leaves out or spoils one parameter and keeps the others valid, so the message can
  // only come from that one. The literals are split after \xF3 because a hex escape swallows every
  // hex digit after it, and the d of "digo" is one.
  struct Case {
    Strings args;
    std::string message;
  } cases[] = {
      {{port, "/s:S", "/u:U", "/uc:1", "/svc:1"}, "Servidor nao informado."},
      {{"/svr:127.0.0.1", "/s:S", "/u:U", "/uc:1", "/svc:1"}, "Porta nao informada."},
      {{"/svr:127.0.0.1", port, "/u:U", "/uc:1", "/svc:1"},
       "C\xF3"
       "digo de sistema nao informado."},
      {{"/svr:127.0.0.1", port, "/s:S", "/uc:1", "/svc:1"}, "Usu\xE1rio nao informado."},
      {{"/svr:127.0.0.1", port, "/s:S", "/u:U", "/svc:1"},
       "C\xF3"
       "digo do caso de uso n\xE3o informado."},
      {{"/svr:127.0.0.1", port, "/s:S", "/u:U", "/uc:12a", "/svc:1"},
       "C\xF3"
       "digo de servi\xE7o n\xE3o num\xE9rico."},
      {{"/svr:127.0.0.1", port, "/s:S", "/u:U", "/uc:1"},
       "C\xF3"
       "digo de servi\xE7o n\xE3o informado."},
  };
  for (Case& c : cases) {
    // Both delays are requested so that their announcements would appear if they were reached.
    // Comparing the complete output with just two lines shows that they were not.
    c.args.insert(c.args.end(), {"/dla:1", "/dld:1"});
    ProgramResult result = Run(c.args);
    EXPECT_EQ(result.ExitCode, 6) << c.message;
    EXPECT_EQ(Lines(result.Stdout), (Strings{c.message, Result(6)}));
  }
  EXPECT_TRUE(sim_->Exchanges().empty());
}

TEST_F(CmdTest, NoArgumentsPrintsTheUsageLineEvenWithACompleteSettingsFile) {
  StartSim("");
  // These settings name a server, a system, a user, a use case and a service, enough to get past
  // the parameter checks. Only the empty argument list leads to the usage line, and the empty log
  // at the end confirms that nothing was sent.
  program_.Write("ovnetcmd.ini", "[Default]\nSVR=127.0.0.1\nPT=" + std::to_string(sim_->Port()) +
                                     "\nS=SIS\nU=ana\nUC=12\nSVC=25\n");
  ProgramResult result = Run({});
  EXPECT_EQ(result.ExitCode, 6);
  EXPECT_EQ(Lines(result.Stdout),
            (Strings{"Uso: ovnetcmd /chn:<Channel Name> /svr:<Server Name> /pt:<Port Number> "
                     "/s:<System Code> /u:<User Name> /p:<Password> /uc:<Use Case Code> "
                     "/svc:<Service Code> /ac:<Audit Context> [outros parametros especificos "
                     "para o caso de uso]",
                     Result(6)}));
  EXPECT_TRUE(sim_->Exchanges().empty());
}

// No simulator is started, so the cases spell out their switches; Args would need its port. In the
// first case the connection error is printed after the second delay's line, so a failure does not
// skip that delay.
TEST_F(CmdTest, ConnectionFailuresComeAfterBothDelays) {
  struct Case {
    std::string settings;  // ovnetcmd.ini
    Strings args;
    Strings output;
    // Least duration of the run: 1 + 1 for the two delays, and 0 where none is asked for, which
    // any run satisfies.
    int seconds;
  } cases[] = {
      {"",
       {"/svr:127.0.0.1", "/pt:" + std::to_string(ClosedPort()), "/s:S", "/u:U", "/p:" + kPassword,
        "/uc:1", "/svc:1", "/dla:1", "/dld:1"},
       {"Aplicando delay de 1 segundos antes de executar...",
        "Aplicando delay de 1 segundos apos executar...",
        "Synapse TCP/IP Socket error 10061: Connection refused", Result(6)},
       2},
      // Only the settings file can give an empty server name.
      {"[Default]\nSVR=\n",
       {"/pt:1", "/s:S", "/u:U", "/p:" + kPassword, "/uc:1", "/svc:1"},
       {"Synapse TCP/IP Socket error 11001: Host not found", Result(6)},
       0},
  };
  for (const Case& c : cases) {
    // Written for every case, even when empty, so that no settings from the previous case remain.
    program_.Write("ovnetcmd.ini", c.settings);
    auto start = std::chrono::steady_clock::now();
    ProgramResult result = Run(c.args);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.ExitCode, 6);
    EXPECT_EQ(Lines(result.Stdout), c.output);
    EXPECT_GE(elapsed, std::chrono::seconds(c.seconds));
  }
}

// What the server refuses, and what breaks on the way, at every step of the run.
TEST_F(CmdTest, FailuresAtEachStepReportAndCleanUp) {
  // The copy's directory is also the working directory of the run, so the relative name in
  // /XMLFile:bad.xml finds this file.
  program_.Write("bad.xml", "<A><B></A>");
  // ErrorOf takes a plain function pointer, so the lambda cannot capture anything and repeats the
  // text written to bad.xml. The two must stay equal for the expected message to match.
  const std::string malformed = ErrorOf([] { utField().LoadXML("<A><B></A>", false); });
  const std::string refusedName = ErrorOf([] { utField().AddField("A;B"); });
  // A server refusal ends with the CODE of its answer, or 4 if it has none, while errors raised on
  // the client side end with 6. One case differs: a connection lost at the end of the use case is
  // reported, but the result stays 0 because the answer had already arrived.
  struct Case {
    const char* name;
    std::string rules;
    Strings args;
    // The request is printed before it is sent, so it shows even if refused or dropped; the answer
    // is printed only on success. A bad XML file or field name fails before either.
    bool request, answer;  // whether the request's and the answer's XML were printed
    Strings tail;          // the last lines; a line ending in "*" is matched as a prefix
    // The operating system keeps only the low eight bits of an exit status, so code 300 is printed
    // in full but seen as 300 & 0xFF = 44.
    int exitCode;
    // Shows how far the clean-up goes. Failures between the lookup and the end of the request
    // still send both closing messages, 4->0 twice. A refused login or lookup sends none, a
    // refused end of use case is not followed by a logout, and nothing is sent after a drop.
    Strings conversation;
  } cases[] = {
      {"login refused",
       "<Login><Answer Code=\"1\"><MESSAGE>Senha inv\xE1lida</MESSAGE><CODE>7</CODE></Answer>"
       "</Login>",
       {},
       false,
       false,
       {"RETORNO:", "Senha inv\xE1lida", Result(7)},
       7,
       {"5->1"}},
      {"login refused with details and no code",
       R"(<Login><Answer Code="2"><MESSAGE>Bloqueado</MESSAGE>)"
       R"(<DETAIL><MESSAGE>tente depois</MESSAGE></DETAIL></Answer></Login>)",
       {},
       false,
       false,
       {"RETORNO:", "Bloqueado", "=> tente depois", "", Result(4)},
       4,
       {"5->2"}},
      {"lookup refused",
       R"(<Lookup UseCase="12"><Answer Code="1"><MESSAGE>Caso de uso inexistente</MESSAGE>)"
       R"(<CODE>12</CODE></Answer></Lookup>)",
       {},
       false,
       false,
       {"Executando caso de uso codigo: 12", "RETORNO:", "Caso de uso inexistente", Result(12)},
       12,
       {"5->0", "11->1"}},
      {"request refused, second delay first",
       R"(<Service UseCase="12" Code="25"><Answer Code="1"><MESSAGE>Erro</MESSAGE></Answer></Service>)",
       {"/dld:1"},
       true,
       false,
       {"Aplicando delay de 1 segundos apos executar...", "RETORNO:", "Erro", Result(4)},
       4,
       {"5->0", "11->0", "25->1", "4->0", "4->0"}},
      {"request refused with a code above 255",
       R"(<Service UseCase="12" Code="25"><Answer Code="1"><MESSAGE>Erro</MESSAGE>)"
       R"(<CODE>300</CODE></Answer></Service>)",
       {},
       true,
       false,
       {"RETORNO:", "Erro", Result(300)},
       300 & 0xFF,
       {"5->0", "11->0", "25->1", "4->0", "4->0"}},
      {"connection dropped during the request",
       R"(<Service UseCase="12" Code="25" Drop="1"/>)",
       {},
       true,
       false,
       {"Synapse TCP/IP Socket error *", Result(6)},
       6,
       {"5->0", "11->0", "25->drop"}},
      {"end of use case refused",
       R"(<End><Answer Code="1"><MESSAGE>Fim recusado</MESSAGE><CODE>9</CODE></Answer></End>)",
       {},
       true,
       true,
       {"RETORNO:", "X : 1", "RETORNO:", "Fim recusado", Result(9)},
       9,
       {"5->0", "11->0", "25->0", "4->1"}},
      {"logout refused",
       R"(<Logout><Answer Code="1"><MESSAGE>Sessao expirada</MESSAGE></Answer></Logout>)",
       {},
       true,
       true,
       {"RETORNO:", "X : 1", "RETORNO:", "Sessao expirada", Result(4)},
       4,
       {"5->0", "11->0", "25->0", "4->0", "4->1"}},
      {"connection dropped at the end of the use case",
       R"(<End Drop="1"/>)",
       {},
       true,
       true,
       {"RETORNO:", "X : 1", "Synapse TCP/IP Socket error *", Result(0)},
       0,
       {"5->0", "11->0", "25->0", "4->drop"}},
      {"XML file missing",
       "",
       {"/XMLFile:nao-existe.xml"},
       false,
       false,
       {"Cannot open file \"nao-existe.xml\". No such file or directory", Result(6)},
       6,
       {"5->0", "11->0", "4->0", "4->0"}},
      {"XML file malformed",
       "",
       {"/XMLFile:bad.xml"},
       false,
       false,
       {malformed, Result(6)},
       6,
       {"5->0", "11->0", "4->0", "4->0"}},
      {"refused field name",
       "",
       {"/a;b:1"},
       false,
       false,
       {refusedName, Result(6)},
       6,
       {"5->0", "11->0", "4->0", "4->0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSim(c.rules);
    // Without a rule for the service, the simulator echoes the request's fields as Retorno. This
    // is where "X : 1" in the expected tails comes from.
    Strings args = Args({"/svc:25", "/x:1"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult result = Run(args);
    EXPECT_EQ(result.ExitCode, c.exitCode);
    const std::string& out = result.Stdout;
    EXPECT_EQ(out.find("XML da requisi\xE7\xE3o:") != std::string::npos, c.request);
    EXPECT_EQ(out.find("XML do retorno:") != std::string::npos, c.answer);
    Strings lines = Lines(out);
    // A fatal failure inside ExpectTail leaves only that helper, so the conversation is still
    // compared afterwards.
    ExpectTail(lines, c.tail);
    EXPECT_EQ(Conversation(*sim_), c.conversation);
  }
}

TEST_F(CmdTest, FieldsFollowSettingsFileThenSwitchesWithTheXmlFileInPlace) {
  StartSim("");
  // Cidade is no parameter of the program, so it becomes a field. P is one, and the /p switch from
  // Args overrides the value given here.
  program_.Write("ovnetcmd.ini", "[Default]\nCidade=Recife\nP=velha\n");
  // The root of this file replaces the default SYSMSG root, keeping its name and its Origem
  // attribute. Its SignalName is overwritten, here with an empty text because the service is given
  // as a code.
  program_.Write("pedido.xml",
                 "<?xml version=\"1.0\"?>\n<Pedido SignalName=\"antigo\" Origem=\"web\">\n"
                 "  <ITEM>1</ITEM>\n</Pedido>\n");
  ProgramResult result = Run(Args({"/svc:25", "/nome:Ana", "/XMLFile:pedido.xml", "/idade:30"}));
  EXPECT_EQ(result.ExitCode, 0);
  // The fields come in the order they were given: CIDADE from the settings, NOME from the switch
  // before /XMLFile, ITEM from the file, IDADE from the switch after it. The block is searched for
  // as one piece, so an extra field anywhere in it would fail the test.
  const std::string request =
      "<Pedido SignalName=\"\" Origem=\"web\">\n"
      "  <CIDADE>Recife</CIDADE>\n"
      "  <NOME>Ana</NOME>\n"
      "  <ITEM>1</ITEM>\n"
      "  <IDADE>30</IDADE>\n"
      "</Pedido>\n";
  EXPECT_NE(result.Stdout.find("XML da requisi\xE7\xE3o:\n" + request), std::string::npos)
      << result.Stdout;
  // The echo shows the fields as they travelled; P never becomes a field.
  EXPECT_NE(result.Stdout.find("RETORNO:\nCIDADE : Recife\nNOME : Ana\nITEM : 1\nIDADE : 30\n" +
                               Result(0)),
            std::string::npos)
      << result.Stdout;
}

TEST_F(CmdTest, CaseSensitiveNamesKeepTheFieldNamesCase) {
  StartSim("");
  // What counts is whether a CS entry exists, not its value: an empty "CS=" in the settings keeps
  // the case just as /cs:1 does.
  struct Case {
    std::string settings;
    Strings args;
    const char* field;
  } cases[] = {
      {"", {}, "  <NOME>Ana</NOME>"},
      {"", {"/cs:1"}, "  <nome>Ana</nome>"},
      {"[Default]\nCS=\n", {}, "  <nome>Ana</nome>"},
      {"[Default]\nCS=\n", {"/cs"}, "  <NOME>Ana</NOME>"},  // the switch removes the entry
  };
  for (Case& c : cases) {
    program_.Write("ovnetcmd.ini", c.settings);
    c.args.insert(c.args.end(), {"/svc:25", "/nome:Ana"});
    ProgramResult result = Run(Args(c.args));
    EXPECT_EQ(result.ExitCode, 0);
    // The newlines on both sides make this match a whole line, indentation included.
    EXPECT_NE(result.Stdout.find(std::string("\n") + c.field + "\n"), std::string::npos)
        << c.field << "\n"
        << result.Stdout;
  }
}

TEST_F(CmdTest, ServiceIsACodeOrASignalName) {
  struct Case {
    const char* svc;
    int code;
    const char* signal;
    const char* rootTag;
    const char* retorno;
  } cases[] = {
      {"25", 25, "", "<SYSMSG SignalName=\"\">", "X : 1"},
      {"$19", 25, "", "<SYSMSG SignalName=\"\">", "X : 1"},
      {"ConsultarCliente", 0, "ConsultarCliente", "<SYSMSG SignalName=\"ConsultarCliente\">",
       "consultado"},
  };
  for (const Case& c : cases) {
    // The rule matches the signal name only. The two numeric cases miss it and get their field
    // echoed, so the RETORNO line shows which way the server took the request.
    StartSim(R"(<Service UseCase="12" Signal="ConsultarCliente">)"
             R"(<Answer Code="0"><Retorno>consultado</Retorno></Answer></Service>)");
    ProgramResult result = Run(Args({std::string("/svc:") + c.svc, "/x:1"}));
    EXPECT_EQ(result.ExitCode, 0) << c.svc;
    EXPECT_NE(result.Stdout.find(std::string(":\n") + c.rootTag + "\n"), std::string::npos)
        << result.Stdout;
    EXPECT_NE(result.Stdout.find(std::string("RETORNO:\n") + c.retorno + "\n"), std::string::npos)
        << result.Stdout;
    auto exchanges = ParseExchanges(sim_->Exchanges());
    ASSERT_EQ(exchanges.size(), 5u) << c.svc;
    // Index 2 is the request itself, after the login and the lookup.
    EXPECT_EQ(exchanges[2].Code, c.code) << c.svc;
    EXPECT_EQ(exchanges[2].Signal, c.signal) << c.svc;
  }
}

TEST_F(CmdTest, CdataValueTravelsAsCdata) {
  StartSim("");
  // The value holds < and &, which plain XML text could not carry unescaped.
  ProgramResult result = Run(Args({"/svc:25", "/obs:<![CDATA[a<b & c]]>"}));
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_NE(result.Stdout.find("\n  <OBS><![CDATA[a<b & c]]></OBS>\n"), std::string::npos)
      << result.Stdout;
  // The listing shows the bare text, without the CDATA wrapper seen in the XML.
  EXPECT_NE(result.Stdout.find("\nOBS : a<b & c\n"), std::string::npos) << result.Stdout;
}

TEST_F(CmdTest, UseCaseCodeIsPrintedAndLookedUpInDecimal) {
  // The lookup rule answers only for the code sent as "7".
  StartSim(R"(<Lookup UseCase="7"><Answer Code="1"><MESSAGE>sete</MESSAGE></Answer></Lookup>)");
  // Leading zeros and hexadecimal both come down to 7. Sent as typed, neither would match the
  // rule, and "sete" would not be printed.
  for (const char* uc : {"007", "$7"}) {
    Strings args = Args({"/svc:1"});
    args.push_back(std::string("/uc:") + uc);
    ProgramResult result = Run(args);
    EXPECT_EQ(Lines(result.Stdout),
              (Strings{"Executando caso de uso codigo: 7", "RETORNO:", "sete", Result(4)}))
        << uc;
  }
}

TEST_F(CmdTest, PortugueseTextsAreWrittenInTheConsoleEncoding) {
  // The scenario holds the message in UTF-8, two bytes per accented letter. The C.UTF-8 run must
  // print them as they are, the C run as one byte each: \xC3\xB3 becomes \xF3.
  StartSim(R"(<Service UseCase="12" Code="25"><Answer Code="1">)"
           "<MESSAGE>C\xC3\xB3"
           "digo inv\xC3\xA1lido</MESSAGE></Answer></Service>");
  struct Case {
    const char* locale;
    std::string heading, message;
  } cases[] = {
      {"C.UTF-8", "XML da requisi\xC3\xA7\xC3\xA3o:\n",
       "RETORNO:\nC\xC3\xB3"
       "digo inv\xC3\xA1lido\n"},
      {"C", "XML da requisi\xE7\xE3o:\n",
       "RETORNO:\nC\xF3"
       "digo inv\xE1lido\n"},
  };
  for (const Case& c : cases) {
    ProgramResult result = Run(Args({"/svc:25"}), c.locale);
    EXPECT_EQ(result.ExitCode, 4);
    EXPECT_NE(result.Stdout.find(c.heading), std::string::npos) << c.locale;
    EXPECT_NE(result.Stdout.find(c.message), std::string::npos) << c.locale;
  }
  // Checks the same conversion for a text of the program itself. The missing user is noticed
  // before any connection, so the server name x is never used.
  ProgramResult missing = Run({"/svr:x", "/pt:1", "/s:S"}, "C.UTF-8");
  EXPECT_EQ(missing.Stdout, "Usu\xC3\xA1rio nao informado.\n" + Result(6) + "\n");
}

TEST_F(CmdTest, BrokenConfigurationFileStopsTheProgramAtStart) {
  const std::string text = "<Config><Application></Config>";
  program_.Write("ovnetcmd.config", text);
  // The parser's own message is taken as the expectation. The lambda cannot capture text, so its
  // literal must be kept equal to the one above.
  const std::string message = ErrorOf([] {
    utField config;
    config.LoadXML("<Config><Application></Config>", true);
  });
  ProgramResult result = program_.Run({"/svr:127.0.0.1"});
  EXPECT_EQ(result.ExitCode, 6);
  // The message stands alone, without the result line that other failures end with, because the
  // program stops before the run proper begins.
  EXPECT_EQ(result.Stdout, message + "\n");
}

// A reader of the output that goes away (a pager, "| head -1") must not cut the run short:
// the use case is still ended and the session logged out, and the exit code is the run's.
TEST_F(CmdTest, ReaderOfTheOutputGoingAwayDoesNotEndTheRun) {
  // kRetornoScenario is a plain pointer, so the right-hand side has to be a std::string for the +
  // to join them. Service 26 is added for the refused case.
  StartSim(kRetornoScenario +
           std::string(R"(<Service UseCase="12" Code="26"><Answer Code="1"><MESSAGE>Erro</MESSAGE>)"
                       R"(<CODE>9</CODE></Answer></Service>)"));
  struct Case {
    const char* name;
    size_t keepLines;
    Strings extra;
    int exitCode;
    Strings conversation;
  } cases[] = {
      {"reader gone before the start",
       0,
       {"/svc:25"},
       0,
       {"5->0", "11->0", "25->0", "4->0", "4->0"}},
      // The delay holds the rest of the output back until the reader has gone.
      {"reader gone after the first line",
       1,
       {"/svc:25", "/dla:1"},
       0,
       {"5->0", "11->0", "25->0", "4->0", "4->0"}},
      {"reader gone, request refused",
       0,
       {"/svc:26"},
       9,
       {"5->0", "11->0", "26->1", "4->0", "4->0"}},
  };
  for (const Case& c : cases) {
    // One simulator serves all the cases and its log keeps growing, so the length before each run
    // marks where that run's exchanges begin.
    const size_t before = sim_->Exchanges().size();
    ProgramResult result = program_.RunLosingReader(Args(c.extra), c.keepLines);
    EXPECT_EQ(result.ExitCode, c.exitCode) << c.name;
    Strings conversation = Conversation(*sim_);
    // Drops what earlier cases logged: in the second case before is 5, and the five exchanges of
    // the second run remain.
    conversation.erase(conversation.begin(), conversation.begin() + static_cast<long>(before));
    EXPECT_EQ(conversation, c.conversation) << c.name;
  }
}

TEST(CmdConnectionStringTest, EveryValueReadsBackUnchanged) {
  // Each awkward value tests one way of breaking the string: a separator, outer blanks, a quote
  // inside, nothing at all, and a value that already looks quoted.
  RunSettings s;
  s.Channel = "web;x";
  s.ServerName = " host ";
  s.PortNumber = "5345";
  s.SystemCode = "a\"b";
  s.UserName = "";
  s.Password = kPassword;
  s.AuditContext = "\"quoted\"";
  const std::string cs = CmdConnectionString(s);
  struct Key {
    const char* name;
    // A reference into s, so s must outlive the table and stay unchanged while it is used.
    const std::string& value;
  } keys[] = {{"channel", s.Channel},          {"servername", s.ServerName},
              {"portnumber", s.PortNumber},    {"systemcode", s.SystemCode},
              {"username", s.UserName},        {"password", s.Password},
              {"auditcontext", s.AuditContext}};
  for (const Key& k : keys) {
    // Fresh for every key, so a value left from the previous one cannot pass for the result.
    std::string value;
    EXPECT_TRUE(GetConnectionParam(cs, k.name, value)) << k.name;
    EXPECT_EQ(value, k.value) << k.name;
  }
  std::string provider;
  // A key that was never written is reported as absent, unlike the empty user name above, which is
  // found with an empty value.
  EXPECT_FALSE(GetConnectionParam(cs, "provider", provider));
}

}  // namespace
}  // namespace ovnet
