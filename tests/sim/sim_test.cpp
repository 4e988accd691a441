/*
 * Checks the simulator at two levels: in process, by handing requests straight to
 * Simulator::Reply, and as a child program reached over TCP by client sessions or bare sockets.
 * The in-process tests look at the answer, the delay and the dropped connection of a SimReply; the
 * process tests look at what the client sees, at the log and at the exit code. Request and Text
 * build messages and read answers for both, and kScenario feeds both. Use case identifiers come
 * from the simulator's own state, so the order of calls within a test matters.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Simulator.h"
#include "ovuSession.h"
#include "support/SimProcess.h"
#include "support/TestSupport.h"
#include "utuFrame.h"
#include "utuLinksManager.h"

namespace ovnet {
namespace {

using testing::RunProgram;
using testing::SimProcess;

// The scenario every example of the simulator's documentation shows (minus the login
// override, which gets a file of its own).
const char kScenario[] = R"(<?xml version="1.0"?>
<Scenario>
  <Service UseCase="12" Code="25">
    <Answer Code="0"><Retorno><NOME>Ana</NOME><IDADE>30</IDADE></Retorno></Answer>
  </Service>
  <Service UseCase="12" Signal="ConsultarCliente">
    <Answer Code="0"><Retorno>ok</Retorno></Answer>
  </Service>
  <Service UseCase="12" Code="26">
    <Answer Code="2"><MESSAGE>Falha</MESSAGE><CODE>17</CODE><DETAIL><MESSAGE>a</MESSAGE></DETAIL></Answer>
  </Service>
  <Service UseCase="12" Code="27" Delay="200"/>
  <Service UseCase="12" Code="28" Drop="1"/>
  <Lookup UseCase="99">
    <Answer Code="1"><MESSAGE>Caso de uso inexistente</MESSAGE><CODE>12</CODE></Answer>
  </Lookup>
</Scenario>
)";

// A scenario file in the temporary directory, removed with the object.
class ScenarioFile {
 public:
  // The text is complete on disk when the constructor returns: the ofstream is a temporary,
  // flushed and closed at the end of its statement. A simulator started on the next line can
  // therefore read the file.
  explicit ScenarioFile(const std::string& text) {
    // mkstemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/ovnetsim-scenario-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("cannot create a scenario file");
    ::close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << text;
  }
  // The tests declare the file before the SimProcess that reads it, so it is destroyed after the
  // process object.
  ~ScenarioFile() { ::unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<mxMessage> Request(int32_t code, int32_t context, const char* signal = nullptr) {
  std::unique_ptr<mxMessage> request = mxRequestMessage::Create(code, context, 0);
  if (signal != nullptr) request->SetSignalName(signal);
  return request;
}

// The text at a dotted path of the answer, "<none>" when the path names nothing.
std::string Text(mxMessage& message, const char* path) {
  utValue* value = message.Root().FindPath(path, false);
  return value != nullptr ? value->AsText() : "<none>";
}

std::string Connection(const SimProcess& sim, const std::string& more = "") {
  return "ServerName=127.0.0.1;PortNumber=" + std::to_string(sim.Port()) + ";" + more;
}

class SimulatorProcessTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The sessions opened here need the link to be
  // registered; the SimulatorReply tests open no connection and do without it.
  static void SetUpTestSuite() { RegisterLink("tcp/ip", &utLinkSock::Create); }
};

// One simulator without a scenario serves the whole test, and its identifiers count up: the login
// gets 1001, the lookup 1002 and the later login 1003. Adding or moving a login or a lookup shifts
// the numbers expected after it.
TEST(SimulatorReply, BuiltInAnswers) {
  Simulator sim;
  auto login = Request(5, 0);
  SimReply reply = sim.Reply(*login);
  ASSERT_NE(reply.Answer, nullptr);
  EXPECT_EQ(reply.Answer->Code, 0);
  EXPECT_EQ(reply.Answer->Sequence, login->Sequence);
  EXPECT_EQ(Text(*reply.Answer, "UCID"), "1001");

  auto lookup = Request(11, 1001);
  lookup->Root().AddField("USECASEID").SetAsText("12");
  EXPECT_EQ(Text(*sim.Reply(*lookup).Answer, "UCID"), "1002");

  // A service request is echoed inside Retorno, children with their values and attributes.
  auto service = Request(25, 1002);
  service->Root().AddField("NOME").SetAsText("Ana");
  utField& address = service->Root().AddField("ENDERECO");
  address.AddAttribute("tipo").SetAsText("casa");
  address.AddField("RUA").SetAsText("Rua A");
  reply = sim.Reply(*service);
  EXPECT_EQ(reply.Answer->Code, 0);
  EXPECT_EQ(reply.Answer->Context, 1002);
  EXPECT_EQ(Text(*reply.Answer, "Retorno.NOME"), "Ana");
  EXPECT_EQ(Text(*reply.Answer, "Retorno.ENDERECO.@tipo"), "casa");
  EXPECT_EQ(Text(*reply.Answer, "Retorno.ENDERECO.RUA"), "Rua A");

  // Session codes sent to a use case are its services; the end of the use case is not.
  EXPECT_TRUE(sim.Reply(*Request(5, 1002)).Answer->Root().HasField("Retorno"));
  // Ends use case 1002, which changes the meaning of the next request. Before this line, code 5 in
  // context 1002 was echoed as a service; after it, 1002 is no longer a use case, so the same
  // request is a login again and gets identifier 1003.
  EXPECT_FALSE(sim.Reply(*Request(4, 1002)).Answer->Root().HasFields());
  EXPECT_EQ(Text(*sim.Reply(*Request(5, 1002)).Answer, "UCID"), "1003");

  // Context 1001 came from the login and is not a use case, so code 4 is not echoed as a service
  // here; like code 14 it gets an empty answer with code 0.
  for (int32_t code : {4, 14}) {
    reply = sim.Reply(*Request(code, 1001));
    EXPECT_EQ(reply.Answer->Code, 0);
    EXPECT_FALSE(reply.Answer->Root().HasFields());
    EXPECT_EQ(reply.DelayMs, 0);
  }
}

TEST(SimulatorReply, ScenarioRules) {
  Simulator sim(SimScenario::FromXML(kScenario));
  auto lookup = Request(11, 1);
  lookup->Root().AddField("USECASEID").SetAsText("12");
  // The rules name the use case by its 12, while later requests carry only the identifier returned
  // here as their context. The lookup has to come first, or the UseCase="12" rules would have
  // nothing to match.
  const int32_t useCase = sim.Reply(*lookup).Answer->Root().Field("UCID").AsInteger();
  auto other = Request(11, 1);
  other->Root().AddField("USECASEID").SetAsText("13");
  const int32_t otherUseCase = sim.Reply(*other).Answer->Root().Field("UCID").AsInteger();

  struct Case {
    const char* name;
    std::unique_ptr<mxMessage> request;
    int32_t code;          // answer Code, or -1 for a dropped connection
    const char* path;      // a value of the answer to check
    const char* expected;  // its text
    int32_t delay;
  };
  // Code 40 has no rule of its own, so that case can match by signal alone. Rule 27 has a delay
  // but no <Answer>, so the built-in echo follows after 200 ms, with an empty Retorno because the
  // request has no fields. Context 4242 was never handed out and still gets an echo, not an error.
  Case cases[] = {
      {"by code", Request(25, useCase), 0, "Retorno.IDADE", "30", 0},
      {"by signal", Request(40, useCase, "ConsultarCliente"), 0, "Retorno", "ok", 0},
      {"error with details", Request(26, useCase), 2, "DETAIL.MESSAGE", "a", 0},
      {"delay, then echo", Request(27, useCase), 0, "Retorno", "", 200},
      {"drop", Request(28, useCase), -1, nullptr, nullptr, 0},
      {"other use case echoes", Request(25, otherUseCase), 0, "Retorno", "", 0},
      {"unknown use case echoes", Request(25, 4242), 0, "Retorno", "", 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimReply reply = sim.Reply(*c.request);
    EXPECT_EQ(reply.DelayMs, c.delay);
    // A drop is a reply with a null Answer, so the loop has to move on before the checks that
    // dereference it.
    if (c.code < 0) {
      EXPECT_EQ(reply.Answer, nullptr);
      continue;
    }
    ASSERT_NE(reply.Answer, nullptr);
    EXPECT_EQ(reply.Answer->Code, c.code);
    EXPECT_EQ(Text(*reply.Answer, c.path), c.expected);
    // The Code attribute of <Answer> sets the code of the message and must not also show up as an
    // attribute of its root.
    EXPECT_FALSE(reply.Answer->Root().HasAttribute("Code"));
  }

  auto missing = Request(11, 1);
  missing->Root().AddField("USECASEID").SetAsText("99");
  SimReply reply = sim.Reply(*missing);
  EXPECT_EQ(reply.Answer->Code, 1);
  EXPECT_EQ(Text(*reply.Answer, "MESSAGE"), "Caso de uso inexistente");
  EXPECT_EQ(Text(*reply.Answer, "CODE"), "12");
  // A lookup answered by an error rule carries no use case identifier.
  EXPECT_FALSE(reply.Answer->Root().HasField("UCID"));
}

// Each document holds one mistake, and reading it has to fail with exactly this text, before a
// Simulator is built from it. An attribute is checked against its element: UseCase is accepted on
// <Service> and <Lookup> but refused on <Login>.
TEST(SimulatorReply, BadScenarios) {
  struct Case {
    const char* xml;
    const char* message;
  } cases[] = {
      {"<Scenario><Servise Code=\"1\"/></Scenario>", "Scenario: unknown element <Servise>."},
      {"<Scenario><Login UseCase=\"1\"/></Scenario>",
       "Scenario: unknown attribute UseCase of <Login>."},
      {"<Scenario><Service Code=\"x\"/></Scenario>",
       "Scenario: attribute Code of <Service> is not an integer: 'x'."},
      {"<Scenario><End><Answer/><Answer/></End></Scenario>",
       "Scenario: more than one <Answer> in <End>."},
      {"<Scenario><End><Reply/></End></Scenario>", "Scenario: unknown element <Reply> in <End>."},
      {"<Scenarios/>", "Scenario: the document element is <Scenarios>, not <Scenario>."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_THROW_MSG(SimScenario::FromXML(c.xml), std::runtime_error, c.message);
  }
}

// A whole client run against the program: the log shows every exchange, in order, with the
// client's consecutive sequence numbers.
TEST_F(SimulatorProcessTest, SessionRunIsLogged) {
  SimProcess sim;
  auto session = ovSession::Create(Connection(sim, "SystemCode=48;UserName=ana"), true);
  const int32_t useCase = session->FindUseCase("12");
  auto request = Request(25, useCase, "Consultar");
  request->Root().AddField("NOME").SetAsText("Ana");
  std::unique_ptr<mxMessage> answer = session->Execute(*request, true);
  EXPECT_EQ(Text(*answer, "Retorno.NOME"), "Ana");
  session->EndUseCase(useCase);
  session->Close();

  // The anchor for the numbers below: login and lookup came just before this request, the end of
  // the use case and the close just after. If s is 3, the five lines carry 1 to 5. Another message
  // created in between would break the run.
  const int32_t s = request->Sequence;
  auto line = [](int32_t seq, int32_t code, int32_t context, const char* signal) {
    return "exchange peer=127.0.0.1 type=R seq=" + std::to_string(seq) +
           " code=" + std::to_string(code) + " context=" + std::to_string(context) +
           " extra=0 signal=" + signal + " -> code=0";
  };
  // The login is logged with context 0, as no session exists yet. The session's context is read
  // here after Close, so it has to keep its value once the session is closed.
  EXPECT_EQ(sim.Exchanges(), (std::vector<std::string>{
                                 line(s - 2, 5, 0, ""),
                                 line(s - 1, 11, session->Context(), ""),
                                 line(s, 25, useCase, "Consultar"),
                                 line(s + 1, 4, useCase, ""),
                                 line(s + 2, 4, session->Context(), ""),
                             }));
  EXPECT_EQ(sim.Stop(), 0);
}

TEST_F(SimulatorProcessTest, ScenarioAnswers) {
  ScenarioFile file(kScenario);
  SimProcess sim({"--scenario", file.Path()});
  auto session = ovSession::Create(Connection(sim, "SystemCode=48;UserName=ana"), true);
  const int32_t useCase = session->FindUseCase("12");

  EXPECT_THROW_MSG(session->FindUseCase("99"), ucException, "Caso de uso inexistente");
  try {
    session->Execute(*Request(26, useCase), true);
    ADD_FAILURE() << "no error";
  } catch (const ucException& e) {
    // The exception text joins the outer MESSAGE and that of DETAIL, the latter behind "=> ", each
    // ended by CR LF.
    EXPECT_EQ(std::string(e.what()), "Falha\r\n=> a\r\n");
    // The error code is the <CODE> element, 17, and not the answer's own Code, which is 2.
    EXPECT_EQ(e.ErrorCode, 17);
  }
  // Only a lower bound is checked, since a loaded machine may take longer; the steady clock keeps
  // changes of the system time out of the measurement.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(session->Execute(*Request(27, useCase), true)->Code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));

  // Another connection, without login, reaches the same use case by its identifier.
  auto sender = ovSession::Create(Connection(sim), false);
  std::unique_ptr<mxMessage> answer = sender->Execute(*Request(25, useCase), true);
  EXPECT_EQ(Text(*answer, "Retorno.NOME"), "Ana");

  // The simulator ends the connection without an answer, which the client reports as a reset. This
  // has to stay the last request, because the checks below look for it in the last exchange line.
  EXPECT_THROW_MSG(session->Execute(*Request(28, useCase), true), std::runtime_error,
                   "Synapse TCP/IP Socket error 10054: Connection reset by peer");
  std::vector<std::string> exchanges = sim.Exchanges();
  // Stops the test here if nothing was logged, as back() on an empty vector is undefined.
  ASSERT_FALSE(exchanges.empty());
  EXPECT_NE(exchanges.back().find(" code=28 "), std::string::npos);
  // " -> drop" is eight characters long, hence the 8.
  EXPECT_EQ(exchanges.back().substr(exchanges.back().size() - 8), " -> drop");
}

// A UTF-8 scenario file reaches the client as Windows-1252 text.
TEST_F(SimulatorProcessTest, LoginOverride) {
  // The bytes C3 A1 are the UTF-8 form of the accented a, which is the single byte E1 in
  // Windows-1252. The letter l that follows is no hex digit, so it ends the escape in both
  // literals.
  ScenarioFile file(
      "<Scenario><Login><Answer Code=\"1\"><MESSAGE>Senha inv\xC3\xA1lida</MESSAGE>"
      "<CODE>3</CODE></Answer></Login></Scenario>");
  SimProcess sim({"--scenario", file.Path()});
  // The object is created first and opened separately, so it is still there to be asked for its
  // state after Open has thrown.
  ovSession session;
  EXPECT_THROW_MSG(session.Open(Connection(sim, "SystemCode=48;UserName=ana"), true), ucException,
                   "Senha inv\xE1lida");
  EXPECT_FALSE(session.Opened());
}

// The log line of the first closed connection, waiting for it up to 10 s.
std::string ClosedLine(const SimProcess& sim) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reads the whole log anew on each pass, at least once. On a timeout the text returned below
  // makes the caller's comparison fail readably instead of leaving the test hanging.
  do {
    std::istringstream log(sim.Log());
    for (std::string line; std::getline(log, line);)
      if (line.rfind("closed ", 0) == 0) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return "<no closed line>";
}

// A plain TCP client that sends bytes and ends the connection in order.
void SendAndClose(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The fatal assertions return from the function on failure, which gtest allows only in functions
  // returning void.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // An empty string passes too: nothing is written and both sides are 0. The simulator then sees a
  // connection that ends without a single byte.
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Clients end their connections between frames all the time: that is a plain close; only a
// connection that breaks inside a frame is logged with the error.
TEST_F(SimulatorProcessTest, CloseIsLoggedAsAnErrorOnlyInsideAFrame) {
  // One valid frame supplies both broken cases: its first 20 bytes, and all of it but the last
  // byte. The client closes in order each time, yet the log must report a reset because the frame
  // is incomplete.
  const std::string frame = WriteFrame(*Request(14, 0));
  struct Case {
    const char* name;
    std::function<void(int port)> client;
    std::string line;
  } cases[] = {
      {"no frame at all", [](int port) { SendAndClose(port, ""); }, "closed peer=127.0.0.1"},
      {"after an exchange",
       [](int port) {
         // The session is destroyed at the end of the lambda, which closes the connection after a
         // complete exchange.
         auto session =
             ovSession::Create("ServerName=127.0.0.1;PortNumber=" + std::to_string(port), false);
         session->Execute(*Request(14, 0), true);
       },
       "closed peer=127.0.0.1"},
      {"inside a header", [&](int port) { SendAndClose(port, frame.substr(0, 20)); },
       "closed peer=127.0.0.1: Synapse TCP/IP Socket error 10054: Connection reset by peer"},
      {"inside a body", [&](int port) { SendAndClose(port, frame.substr(0, frame.size() - 1)); },
       "closed peer=127.0.0.1: Synapse TCP/IP Socket error 10054: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    // A new process for each case keeps the logs apart; ClosedLine returns the first closed line
    // and would otherwise find that of an earlier case.
    SimProcess sim;
    c.client(sim.Port());
    EXPECT_EQ(ClosedLine(sim), c.line) << c.name;
  }
}

TEST_F(SimulatorProcessTest, StopsOnSigtermWithClientsConnected) {
  SimProcess sim;
  auto session = ovSession::Create(Connection(sim), false);
  // The completed exchange proves that the connection is up and served before the stop; the
  // session stays open across it, so the next Execute meets the lost connection.
  EXPECT_EQ(session->Execute(*Request(14, 0), true)->Code, 0);
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_THROW_MSG(session->Execute(*Request(14, 0), true), std::runtime_error,
                   "Synapse TCP/IP Socket error 10054: Connection reset by peer");
}

// A rule's long delay must not hold up the stop: the answer is dropped instead.
TEST_F(SimulatorProcessTest, StopsOnSigtermDuringADelay) {
  ScenarioFile file(R"(<Scenario><Probe Delay="600000"/></Scenario>)");
  SimProcess sim({"--scenario", file.Path()});
  // Execute blocks for the length of the delay, ten minutes, so the client needs a thread of its
  // own while the main one stops the simulator.
  std::thread client([port = sim.Port()] {
    auto session =
        ovSession::Create("ServerName=127.0.0.1;PortNumber=" + std::to_string(port), false);
    EXPECT_THROW(session->Execute(*Request(14, 0), true), std::runtime_error);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The log shows the connection but not the arrival of the probe, so a short pause follows to let
  // the request reach its delay. After ten seconds the loop gives up and the test goes on.
  while (sim.Log().find("connected peer=") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the probe is in its delay
  EXPECT_EQ(sim.Stop(), 0);
  // The join has to follow the stop: it is the end of the connection that makes the client's
  // Execute throw, and joining first would wait out the delay.
  client.join();
}

TEST(SimulatorCommandLine, HelpAndErrors) {
  const std::string program = testing::BinDir() + "ovnetsim";
  testing::ProgramResult help = RunProgram(program, {"--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_EQ(help.Stdout.rfind("Usage: ovnetsim [--port N] [--scenario FILE] [--help]\n", 0), 0u);
  EXPECT_NE(help.Stdout.find("<Scenario>"), std::string::npos);

  ScenarioFile bad("<Scenario><Unknown/></Scenario>");
  // Bad options and bad scenario files end alike, with exit code 2 and nothing on standard output.
  // 70000 lies above 65535, the highest TCP port; the last two cases are a file that exists but is
  // rejected and one that cannot be opened.
  const std::vector<std::vector<std::string>> failing = {
      {"--bogus"},
      {"--port"},
      {"--port", "70000"},
      {"--port", "0", "--scenario", bad.Path()},
      {"--port", "0", "--scenario", "/nonexistent/scenario.xml"},
  };
  for (const auto& args : failing) {
    SCOPED_TRACE(args.front() + " " + args.back());
    testing::ProgramResult result = RunProgram(program, args);
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_EQ(result.Stdout, "");
  }
}

}  // namespace
}  // namespace ovnet
