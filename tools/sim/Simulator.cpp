/*
 * Answers framed requests from a scenario of rules read from XML, with built-in answers where no
 * rule supplies one. For each TCP connection Serve loops: Receive reads a frame, Reply picks the
 * rule and builds the answer, the listener's Delay waits, and the answer frame is written back.
 * Reply links requests across connections through useCases_, filled by lookups and emptied by end
 * requests, under stateLock_. SimMain reads the arguments, blocks the stop signals, opens the
 * ports and then gives its thread to Run, which returns once the listeners are stopped and
 * drained.
 */
#include "Simulator.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "HttpFront.h"
#include "SimListener.h"
#include "acuPlatform.h"
#include "acuStrings.h"
#include "acuText.h"
#include "utuFrame.h"
#include "utuLink.h"
#include "utuSocketError.h"

namespace ovnet {

namespace {

namespace asio = boost::asio;
using sim::error_code;
using sim::tcp;

// The most one read takes.
constexpr size_t kReadChunk = 16 * 1024;

// Apart from kEndCode, these Codes are special only while the request's Context is not a known use
// case; inside one, Code 5, 11 or 14 is an ordinary service request.
constexpr int32_t kLoginCode = 5;
constexpr int32_t kLookupCode = 11;
constexpr int32_t kEndCode = 4;
constexpr int32_t kProbeCode = 14;

[[noreturn]] void ScenarioError(const std::string& what) {
  throw std::runtime_error("Scenario: " + what);
}

int32_t ScenarioNumber(const utAttribute& attribute, const std::string& element) {
  std::optional<int32_t> value = TryStrToInt(attribute.AsText());
  if (!value) {
    ScenarioError("attribute " + attribute.Name() + " of <" + element + "> is not an integer: '" +
                  attribute.AsText() + "'.");
  }
  return *value;
}

// What each rule element accepts. A false flag makes ParseRule reject the attribute as unknown
// rather than ignore it, so a Code on a Login rule is an error.
struct RuleElement {
  const char* Name;
  SimRule::Kind Kind;
  bool TakesUseCase;
  bool TakesService;  // Code and Signal
};

constexpr RuleElement kRuleElements[] = {
    {"Service", SimRule::Kind::Service, true, true}, {"Login", SimRule::Kind::Login, false, false},
    {"Lookup", SimRule::Kind::Lookup, true, false},  {"End", SimRule::Kind::End, false, false},
    {"Logout", SimRule::Kind::Logout, false, false}, {"Probe", SimRule::Kind::Probe, false, false},
};

// Turns one scenario element into a rule and raises on the first thing it does not know, so a
// misspelt attribute is reported at once instead of leaving a rule that matches too much.
SimRule ParseRule(const utField& element) {
  const RuleElement* shape = nullptr;
  for (const RuleElement& candidate : kRuleElements) {
    if (element.Name() == candidate.Name) shape = &candidate;
  }
  if (shape == nullptr) ScenarioError("unknown element <" + element.Name() + ">.");

  SimRule rule;
  rule.RuleKind = shape->Kind;
  for (const utAttribute& attribute : element.AttributeList()) {
    const std::string& name = attribute.Name();
    if (name == "UseCase" && shape->TakesUseCase) {
      rule.UseCase = attribute.AsText();
    } else if (name == "Code" && shape->TakesService) {
      rule.Code = ScenarioNumber(attribute, element.Name());
    } else if (name == "Signal" && shape->TakesService) {
      rule.Signal = attribute.AsText();
    } else if (name == "Delay") {
      // A negative delay is accepted here and means no wait, since Listener::Delay returns at once
      // for anything up to 0.
      rule.DelayMs = ScenarioNumber(attribute, element.Name());
    } else if (name == "Drop") {
      rule.Drop = ScenarioNumber(attribute, element.Name()) != 0;
    } else if (name == "Times") {
      rule.Times = ScenarioNumber(attribute, element.Name());
      // Zero is allowed and switches the rule off: Find compares the first count, 0, with 0 and
      // moves on.
      if (*rule.Times < 0) {
        ScenarioError("attribute Times of <" + element.Name() + "> is negative: '" +
                      attribute.AsText() + "'.");
      }
      // An atomic cannot be copied, so the shared_ptr keeps the rule copyable, and copies of a
      // rule share one count.
      rule.Used = std::make_shared<std::atomic<int64_t>>(0);
    } else {
      ScenarioError("unknown attribute " + name + " of <" + element.Name() + ">.");
    }
  }
  for (const utField& child : element.Children()) {
    if (child.Name() != "Answer") {
      ScenarioError("unknown element <" + child.Name() + "> in <" + element.Name() + ">.");
    }
    if (rule.Answer) ScenarioError("more than one <Answer> in <" + element.Name() + ">.");
    // The rule holds a field of its own because the parsed document is a local of FromXML and is
    // gone by the time the rules are used.
    auto answer = std::make_shared<utField>();
    answer->Assign(child);
    if (const utAttribute* code = answer->FindAttribute("Code")) {
      rule.AnswerCode = ScenarioNumber(*code, "Answer");
    }
    rule.Answer = std::move(answer);
  }
  return rule;
}

// The answer root gets the scenario answer's children and attributes (but its Code).
void CopyAnswer(const utField& from, utField& root) {
  for (const utAttribute& attribute : from.AttributeList()) {
    if (attribute.Name() == "Code") continue;
    root.AddAttribute(attribute.Name()).Assign(attribute);
  }
  for (const utField& child : from.Children()) root.AddField(child.Name()).Assign(child);
}

std::string SignalOf(const mxMessage& request) {
  const utAttribute* signal = request.Root().FindAttribute("SignalName");
  return signal != nullptr ? signal->AsText() : std::string();
}

}  // namespace

std::string SimUsage() {
  return R"(Usage: ovnetsim [--port N] [--scenario FILE] [--help]
                [--http-port N] [--http-record DIR] [--quiet]
An application-server simulator on 127.0.0.1 for demos and tests.
  --port N           port to listen on (default 5345; 0 picks a free port)
  --http-port N      also front an HTTP tunnel on this port (0 picks a free port)
  --http-record DIR  write each tunnel request, as received, to DIR/request-N.bin
  --scenario FILE    XML scenario of answers; without it service requests are echoed
  --quiet            no line per exchange (for load); connection lines stay
  --help             this text
  --version          print the name and version
The first output line is "listening on 127.0.0.1:PORT", then, with --http-port,
"http tunnel on 127.0.0.1:PORT"; SIGINT or SIGTERM stops it.
Standard error gets one line per exchange:
  exchange peer=ADDR type=R seq=N code=N context=N extra=N signal=NAME -> code=N
("-> drop" when the connection is closed without an answer).
Connections are served by as many threads as the machine has cores; the open-files
limit is raised to its hard maximum at start (a connection is a file descriptor).

Built-in answers (Code 0): login (Code 5) and use-case lookup (Code 11) with a new
UCID; end of use case and logout (Code 4); probe (Code 14). Any other Code is a
service request of the use case whose UCID is the request's Context: the first
matching <Service> of the scenario, else an echo of the request's fields inside a
field "Retorno".

Scenario file:
  <Scenario>
    <Service UseCase="12" Code="25">
      <Answer Code="0"><Retorno><NOME>Ana</NOME><IDADE>30</IDADE></Retorno></Answer>
    </Service>
    <Service UseCase="12" Signal="ConsultarCliente">
      <Answer Code="0"><Retorno>ok</Retorno></Answer>
    </Service>
    <Service UseCase="12" Code="26">
      <Answer Code="2"><MESSAGE>Falha</MESSAGE><CODE>17</CODE>
        <DETAIL><MESSAGE>a</MESSAGE></DETAIL></Answer>
    </Service>
    <Service UseCase="12" Code="27" Delay="200"/>
    <Service UseCase="12" Code="28" Drop="1"/>
    <Probe Delay="5000" Times="1"/>
    <Login><Answer Code="1"><MESSAGE>Senha incorreta</MESSAGE></Answer></Login>
    <Lookup UseCase="99">
      <Answer Code="1"><MESSAGE>Caso de uso inexistente</MESSAGE><CODE>12</CODE></Answer>
    </Lookup>
    <End/> <Logout/> <Probe/>
  </Scenario>
Every rule takes Delay (milliseconds before answering; only that connection waits),
Drop="1" (close without answering), Times="N" (the rule applies to its first N
matching requests only, counted over all connections; later ones are matched
against the rules after it) and an optional <Answer>, whose Code attribute (default 0) is the answer's
Code and whose other attributes and children are copied into the answer. A Service
matches on UseCase (the use-case code of the lookup), Code and Signal (the request's
SignalName), each when given; a Lookup on UseCase; the first match in file order wins.
A login or lookup answer with Code 0 and no UCID gets a new one.

The tunnel front answers each POSTed frame like the TCP side, the answer frame as
the response body, keeping the connection alive by the request's version and
Connection header. An <Http> element of the scenario shapes it:
  <Http User="u" Password="p" Cookie="sid" Idle="200">
    <Respond Code="25" Status="500" Reason="Erro+interno"/>
    <Respond Signal="Lento" Chunked="1" Continue="1" Close="1"/>
    <Respond Code="26" Raw="HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n@!"/>
    <Respond Code="27" Raw="HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             Flood="1000" FloodChunked="1"/>
  </Http>
User, Password: basic authentication required (401 otherwise). Cookie: each
response sets NAME=N, a new N each time; on a kept-alive connection a request
without the cookie last set there gets 403. Idle: milliseconds after which an
idle kept-alive connection is closed. A Respond matches the frame's Code and
SignalName (each when given; first match wins): Status and Reason answer that
status line instead of the frame; Close="1" closes after the answer; Chunked="1"
sends it in chunked coding; Continue="1" sends an interim 100 first; Raw sends
its bytes (escapes \r \n \t \\ \xHH) instead of a response, then Flood blocks of
64 KiB filler (FloodChunked="1" wraps each as a chunk), then closes.
Each tunnel request also logs "http peer=ADDR conn=N METHOD TARGET HTTP/1.x -> status=N"
(conn numbers the front's connections from 1).
)";
}

SimScenario SimScenario::FromXML(std::string_view xml) {
  utField document;
  document.LoadXML(xml, true);
  if (document.Name() != "Scenario") {
    ScenarioError("the document element is <" + document.Name() + ">, not <Scenario>.");
  }
  SimScenario scenario;
  for (const utField& element : document.Children()) {
    // The tunnel front reads <Http> itself.
    if (element.Name() == "Http") continue;
    scenario.Rules.push_back(ParseRule(element));
  }
  return scenario;
}

SimScenario SimScenario::FromFile(const std::string& path) {
  return FromXML(DecodeUserFile(ReadFileBytes(path)));
}

// A criterion the rule leaves out matches everything. A null useCase or signal means the request
// has none, and a rule that names one then does not match. The result points into Rules, so it
// lasts only as long as the scenario stays unchanged.
const SimRule* SimScenario::Find(SimRule::Kind kind, const std::string* useCase, int32_t code,
                                 const std::string* signal) const {
  for (const SimRule& rule : Rules) {
    if (rule.RuleKind != kind) continue;
    if (rule.UseCase && (useCase == nullptr || *rule.UseCase != *useCase)) continue;
    if (rule.Code && *rule.Code != code) continue;
    if (rule.Signal && (signal == nullptr || *rule.Signal != *signal)) continue;
    // This test comes last because it uses up a count: only requests that pass the other criteria
    // may be counted. With Times 1 the first request reads 0 and gets the rule, the second reads 1
    // and goes on to later rules. fetch_add gives each caller its own number, so two connections
    // cannot both take the last use.
    if (rule.Times && rule.Used->fetch_add(1) >= *rule.Times) continue;
    return &rule;
  }
  return nullptr;
}

struct Simulator::Impl {
  explicit Impl(Simulator& owner)
      : Owner(owner), Tcp(Io, [&owner](const std::string& line) { owner.Log(line); }) {}

  // Serve one connection of the TCP side: frames in, answers out, until it ends.
  asio::awaitable<void> Serve(std::shared_ptr<sim::Connection> connection);
  // Read one request frame; nullptr when the connection ended between frames. Raises the
  // TCP link's socket error (ended inside a frame), the frame's or the decoder's.
  asio::awaitable<std::unique_ptr<mxMessage>> Receive(sim::Connection& connection);

  Simulator& Owner;
  asio::io_context Io;  // declared before Tcp, which runs it until its coroutines end
  sim::Listener Tcp;
};

Simulator::Simulator(SimScenario scenario, std::FILE* log, bool quiet)
    : scenario_(std::move(scenario)),
      log_(log),
      quiet_(quiet),
      impl_(std::make_unique<Impl>(*this)) {}

// Defaulted here, where Impl is complete, since deleting it needs the full type. Within Impl, Tcp
// is destroyed before Io, which its destructor may still have to run.
Simulator::~Simulator() = default;

asio::io_context& Simulator::Io() {
  return impl_->Io;
}

// Works out the kind of request, finds a rule for it, then builds the answer; an empty Answer in
// the result means drop the connection. The delay is handed back for the caller to apply, so no
// engine thread sleeps here. Several threads may be in here at once, so the lock covers each short
// use of the shared state, but not the matching of rules.
SimReply Simulator::Reply(const mxMessage& request) {
  const int32_t code = request.Code;
  std::string useCase;
  bool knownUseCase = false;
  {
    std::lock_guard lock(stateLock_);
    auto found = useCases_.find(request.Context);
    if (found != useCases_.end()) {
      knownUseCase = true;
      useCase = found->second;
    }
  }

  // Anything not recognised below is a service request. Code 25 with an unknown Context stays
  // Service but has no use case, so only rules that name no UseCase can match it.
  SimRule::Kind kind = SimRule::Kind::Service;
  if (code == kEndCode) {
    kind = knownUseCase ? SimRule::Kind::End : SimRule::Kind::Logout;
  } else if (!knownUseCase) {
    if (code == kLoginCode) kind = SimRule::Kind::Login;
    if (code == kLookupCode) kind = SimRule::Kind::Lookup;
    if (code == kProbeCode) kind = SimRule::Kind::Probe;
  }
  if (kind == SimRule::Kind::Lookup) {
    // A lookup is not inside a use case yet, so the code it asks for is used instead, both to
    // match a Lookup rule and for the table entry made below. Without a USECASEID that code is
    // empty.
    const utField* id = request.Root().FindField("USECASEID");
    useCase = id != nullptr ? id->AsText() : std::string();
  }
  const bool matchUseCase = knownUseCase || kind == SimRule::Kind::Lookup;
  const std::string signal = SignalOf(request);
  const SimRule* rule =
      scenario_.Find(kind, matchUseCase ? &useCase : nullptr, code,
                     request.Root().FindAttribute("SignalName") ? &signal : nullptr);

  SimReply reply;
  // Set before the drop check, so a dropped request also waits its Delay before the connection
  // closes.
  if (rule != nullptr) reply.DelayMs = rule->DelayMs;
  // The use case ends whatever the rule says, even when it drops the request or answers with an
  // error Code. A later request with the same Context is then treated as one without a use case.
  if (kind == SimRule::Kind::End) {
    std::lock_guard lock(stateLock_);
    useCases_.erase(request.Context);
  }
  if (rule != nullptr && rule->Drop) return reply;

  std::unique_ptr<mxMessage> answer = mxAnswerMessage::CreateBlank();
  answer->Sequence = request.Sequence;
  answer->Context = request.Context;
  utField& root = answer->Root();
  // A rule without an Answer, such as one with just a Delay, still leads to the built-in answer:
  // the echo for a service request, an answer without copied fields for the others.
  if (rule != nullptr && rule->Answer) {
    answer->Code = rule->AnswerCode;
    CopyAnswer(*rule->Answer, root);
  } else if (kind == SimRule::Kind::Service) {
    utField& echo = root.AddField("Retorno");
    for (const utField& child : request.Root().Children()) {
      echo.AddField(child.Name()).Assign(child);
    }
  }

  const bool identifies = kind == SimRule::Kind::Login || kind == SimRule::Kind::Lookup;
  if (identifies && answer->Code == 0) {
    std::lock_guard lock(stateLock_);
    std::optional<int32_t> id;
    // A UCID given by the scenario is kept as it stands. If it is not a number, id stays empty and
    // no use case is recorded for it.
    if (const utField* given = root.FindField("UCID")) {
      id = TryStrToInt(given->AsText());
    } else {
      id = nextId_++;
      root.AddField("UCID").SetAsInteger(*id);
    }
    // Only lookups are recorded. A login's new UCID stays out of the table, so a lookup sent with
    // it as Context is still seen as a lookup. If a lookup of code 12 gets UCID 7, later requests
    // with Context 7 match rules with UseCase 12. A repeated UCID replaces the earlier entry.
    if (kind == SimRule::Kind::Lookup && id) useCases_[*id] = useCase;
  }
  reply.Answer = std::move(answer);
  return reply;
}

std::string Simulator::ExchangeLine(const mxMessage& request, const mxMessage* answer) {
  std::string line = "exchange peer=" + request.Peer + " type=" + MessageTypeLetter(request) +
                     " seq=" + std::to_string(request.Sequence) +
                     " code=" + std::to_string(request.Code) +
                     " context=" + std::to_string(request.Context) +
                     " extra=" + std::to_string(request.Extra) + " signal=" + SignalOf(request);
  line += answer != nullptr ? " -> code=" + std::to_string(answer->Code) : " -> drop";
  return line;
}

void Simulator::Log(const std::string& line) {
  sim::WriteLogLine(log_, line);
}

int32_t Simulator::Listen(const std::string& address, int32_t port) {
  return impl_->Tcp.Listen(address, port, [this](std::shared_ptr<sim::Connection> connection) {
    return impl_->Serve(std::move(connection));
  });
}

void Simulator::Run() {
  // hardware_concurrency may answer 0 when it cannot tell, hence the minimum of 1. The calling
  // thread is part of the count: with 4 cores, 3 helpers are started and the caller is the fourth.
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < count; ++i) helpers.emplace_back([this] { impl_->Io.run(); });
  impl_->Io.run();
  for (std::thread& helper : helpers) helper.join();
}

void Simulator::Stop() {
  // Only the TCP listener is stopped, not Io itself, so running coroutines can finish, and Run
  // goes on while a tunnel front still listens.
  impl_->Tcp.Stop();
}

asio::awaitable<std::unique_ptr<mxMessage>> Simulator::Impl::Receive(sim::Connection& connection) {
  // No time limit: a client may take as long as it likes between and within its requests.
  utFrameReceiver receiver(kDefaultMaxFrameSize, -1, utFrameReceiver::Clock::now());
  // Reads take no more than the frame needs, so the next frame stays in the socket and an
  // idle connection holds only a header's worth.
  std::string chunk;
  while (receiver.NeedMore()) {
    // A frame that still needs 40,000 bytes takes at least three reads: at most 16,384, again
    // 16,384, then the 7,232 left.
    chunk.resize(std::min(kReadChunk, receiver.Needed()));
    error_code ec;
    const size_t got = co_await connection.Socket.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // The end of the stream, or a shut-down connection (Stop), between frames.
    if (ec && receiver.Taken() == 0 &&
        (ec == asio::error::eof || ec == asio::error::operation_aborted))
      co_return nullptr;
    // Once part of a frame is taken, the end of the stream is an error and is raised here; so is
    // any other failure, such as a reset, even between frames.
    if (ec) detail::RaiseSocketError(ec);
    receiver.Put(std::string_view(chunk.data(), got), utFrameReceiver::Clock::now());
  }
  co_return receiver.Finish(connection.Peer);
}

// Handles one request at a time: the next frame is not read until the answer has been written, so
// answers leave in request order and a Delay holds up this connection alone.
asio::awaitable<void> Simulator::Impl::Serve(std::shared_ptr<sim::Connection> connection) {
  Owner.Log("connected peer=" + connection->Peer);
  // Left as it is when the answer is dropped or a stop cuts its delay short.
  std::string reason = "dropped";
  try {
    for (;;) {
      std::unique_ptr<mxMessage> request = co_await Receive(*connection);
      // The client ended between frames, which is a normal end, so the closed line gets no reason
      // after the peer.
      if (!request) {
        reason.clear();
        break;
      }
      SimReply reply = Owner.Reply(*request);
      const bool waited = co_await Tcp.Delay(*connection, reply.DelayMs);
      if (!waited) break;
      if (!Owner.Quiet()) Owner.Log(ExchangeLine(*request, reply.Answer.get()));
      if (!reply.Answer) break;
      // async_write does not copy the bytes; frame is a local of the coroutine, so it stays alive
      // across the co_await.
      const std::string frame = WriteFrame(*reply.Answer);
      error_code ec;
      co_await asio::async_write(connection->Socket, asio::buffer(frame),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) detail::RaiseSocketError(ec);
    }
  } catch (const std::exception& e) {
    // The error ends just this connection and becomes the reason in its closed line; it does not
    // travel on to Listener::Run.
    reason = e.what();
  }
  Owner.Log("closed peer=" + connection->Peer + (reason.empty() ? "" : ": " + reason));
  error_code ignored;
  connection->Socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection->Socket.close(ignored);
}

namespace {

// Raise the soft open-files limit to the hard one: every connection is a descriptor, and
// the usual soft limit of 1,024 is far below what a load test opens.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "ovnetsim: cannot raise the open-files limit from %llu to %llu: %s\n",
                 static_cast<unsigned long long>(before),
                 static_cast<unsigned long long>(limit.rlim_max), std::strerror(errno));
  }
}

}  // namespace

// Returns 2 for bad arguments or a bad scenario, 1 when a port cannot be opened, and 0 after the
// help text or a stop by signal.
int SimMain(int argc, char** argv) {
  SetProgramArgv0(argc > 0 ? argv[0] : nullptr);
  int32_t port = 5345;
  std::optional<int32_t> httpPort;
  std::string scenarioFile;
  std::string httpRecord;
  bool quiet = false;
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "ovnetsim: %s\nTry 'ovnetsim --help'.\n", message.c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(SimUsage().c_str(), stdout);
      return 0;
    }
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    if (arg != "--port" && arg != "--scenario" && arg != "--http-port" && arg != "--http-record")
      return fail("unknown argument " + std::string(arg));
    if (i + 1 >= argc) return fail(std::string(arg) + " needs a value");
    std::string_view value = argv[++i];
    if (arg == "--scenario") {
      scenarioFile = value;
      continue;
    }
    if (arg == "--http-record") {
      httpRecord = value;
      continue;
    }
    std::optional<int32_t> number = TryStrToInt(value);
    // The range keeps the listener's cast to a 16-bit port exact; 0 passes and lets the system
    // choose.
    if (!number || *number < 0 || *number > 65535) {
      return fail("invalid port " + std::string(value));
    }
    if (arg == "--port") {
      port = *number;
    } else {
      httpPort = *number;
    }
  }

  SimScenario scenario;
  SimHttpScenario httpScenario;
  // The same file is read once for each side, and both must succeed before a port is opened, so a
  // bad scenario ends the program before a client can connect. Without a file both keep their
  // defaults.
  if (!scenarioFile.empty()) {
    try {
      scenario = SimScenario::FromFile(scenarioFile);
      httpScenario = SimHttpScenario::FromFile(scenarioFile);
    } catch (const std::exception& e) {
      return fail(InternalToConsole(e.what()));
    }
  }

  // Signals are taken by one waiting thread, so every other thread starts with them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A thread inherits the signal mask of the one that starts it, so this has to come before the
  // waiter and Run's helpers are started.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  RaiseOpenFilesLimit();
  Simulator simulator(std::move(scenario), stderr, quiet);
  int32_t bound = 0;
  try {
    bound = simulator.Listen("127.0.0.1", port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovnetsim: %s\n", e.what());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", bound);

  // Declared after simulator so that it is destroyed first: the front uses the engine, its log and
  // its io_context.
  std::optional<SimHttpFront> front;
  if (httpPort) {
    front.emplace(simulator, std::move(httpScenario), stderr, httpRecord);
    try {
      bound = front->Listen("127.0.0.1", *httpPort);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ovnetsim: http tunnel: %s\n", e.what());
      return 1;
    }
    std::printf("http tunnel on 127.0.0.1:%d\n", bound);
  }
  // Stdout is buffered when it is a pipe or a file, and Run blocks until the stop; without this
  // flush a script waiting for the port lines would see nothing.
  std::fflush(stdout);

  // Both sides are stopped because they share one io_context: with either still listening, Run
  // would not return. The captured references hold because this thread is joined before the locals
  // go.
  std::thread signalWaiter([&simulator, &front, &stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    if (front) front->Stop();
    simulator.Stop();
  });
  // The front's connections are served on the same context and threads.
  simulator.Run();
  signalWaiter.join();
  return 0;
}

}  // namespace ovnet
