#pragma once
// ovnetsim: an application-server simulator for demos and end-to-end tests. It listens on a
// loopback port and answers the session's requests (login, use-case lookup, end of use
// case, logout, probe) and service requests, from a scenario file or with an echo. Every
// connection is a coroutine on one io_context that as many threads as there are cores run
// (SimListener.h), so ten thousand connections cost a few kilobytes each, not a thread.
//
// Command line: ovnetsim [--port N] [--http-port N] [--http-record DIR] [--scenario FILE]
// [--quiet], or ovnetsim --version
//   --port N         port on 127.0.0.1 (default 5345; 0 picks a free port)
//   --http-port N    also front an HTTP tunnel there (HttpFront.h)
//   --http-record DIR  the tunnel front records each request there
//   --scenario FILE  XML scenario (below); without it every service request is echoed
//   --quiet          no line per exchange (for load)
// The first line on standard output is "listening on 127.0.0.1:PORT". SIGINT and SIGTERM
// stop it (exit code 0); a bad command line or scenario exits with 2 after a message on
// standard error. At start the open-files limit is raised to its hard maximum; when a
// connection cannot be accepted for lack of descriptors, a line says so and the acceptor
// tries again every 100 ms.
//
// Standard error gets one line per exchange (unless --quiet), written before the answer
// is sent:
//   exchange peer=127.0.0.1 type=R seq=1 code=5 context=0 extra=0 signal=NAME -> code=0
// (the request's type letter and numbers, its SignalName attribute or nothing after
// "signal=", then the answer's Code), or "-> drop" when the connection is closed without
// an answer. Other lines on standard error (connections, errors) do not start with
// "exchange ".
//
// Answers (Sequence and Context copied from the request, Extra 0):
//   Code 5 (login)          Code 0 with UCID, a new number per login
//   Code 11 (lookup)        Code 0 with UCID, a new use-case identifier, remembered with
//                           the request's USECASEID (process-wide, so another connection
//                           may send requests to it)
//   Code 4 (end, logout)    Code 0; an end when Context is a known use-case identifier
//                           (which is then forgotten), else a logout
//   Code 14 (probe)         Code 0
//   any other Code          a service request of the use case whose identifier is the
//                           request's Context: the first matching <Service> of the
//                           scenario, else the echo: Code 0 with a field "Retorno" holding
//                           copies of the request root's children
// Session identifiers and use-case identifiers come from one counter: 1001, 1002, ...
// A request to a known use case is always a service request, whatever its Code, except
// Code 4.
//
// Scenario file (XML, UTF-8 or Windows-1252, read with the library's own reader):
//   <Scenario>
//     <Service UseCase="12" Code="25">
//       <Answer Code="0"><Retorno><NOME>Ana</NOME><IDADE>30</IDADE></Retorno></Answer>
//     </Service>
//     <Service UseCase="12" Signal="ConsultarCliente">
//       <Answer Code="0"><Retorno>ok</Retorno></Answer>
//     </Service>
//     <Service UseCase="12" Code="26">
//       <Answer Code="2"><MESSAGE>Falha</MESSAGE><CODE>17</CODE>
//         <DETAIL><MESSAGE>a</MESSAGE></DETAIL></Answer>
//     </Service>
//     <Service UseCase="12" Code="27" Delay="200"/>  wait 200 ms, then echo (or Answer)
//     <Service UseCase="12" Code="28" Drop="1"/>     close without answering
//     <Login><Answer Code="1"><MESSAGE>Senha inválida</MESSAGE></Answer></Login>
//     <Lookup UseCase="99">
//       <Answer Code="1"><MESSAGE>Caso de uso inexistente</MESSAGE><CODE>12</CODE></Answer>
//     </Lookup>
//     <End>...</End>  <Logout>...</Logout>  <Probe>...</Probe>
//   </Scenario>
// Every rule element takes the attributes Delay (milliseconds; it holds only its own
// connection), Drop ("1" drops) and Times (the rule applies to its first N matching
// requests only, counted over all connections; later ones look further down the file)
// and an optional <Answer>. The Answer's Code attribute (default 0) is the answer's Code; its
// other attributes and its children are copied into the answer root. Without an Answer the
// built-in answer is sent. A login or lookup answer with Code 0 and no UCID child gets the
// generated UCID; a lookup answered with Code 0 remembers its UCID as a use case.
// Matching, first rule in file order wins:
//   Service  UseCase (when given) equals the USECASEID the use case was looked up with, and
//            Code (when given) equals the request's Code, and Signal (when given) equals
//            the request root's SignalName attribute; a Service without UseCase also
//            matches requests to unknown use cases
//   Lookup   UseCase (when given) equals the request's USECASEID
//   Login, End, Logout, Probe  always
// An unknown element or a Code, Delay or Drop that is not an integer is an error.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utuLinkSock.h"
#include "utuMessage.h"

namespace boost::asio {
class io_context;
}

namespace ovnet {

// The text of --help, scenario format included.
std::string SimUsage();

// One rule of a scenario.
struct SimRule {
  enum class Kind { Service, Login, Lookup, End, Logout, Probe };
  Kind RuleKind = Kind::Service;
  std::optional<std::string> UseCase;  // use-case code to match
  std::optional<int32_t> Code;         // service code to match
  std::optional<std::string> Signal;   // SignalName to match
  int32_t DelayMs = 0;
  bool Drop = false;
  std::shared_ptr<const utField> Answer;  // the <Answer> element, or nullptr
  int32_t AnswerCode = 0;                 // its Code attribute
  std::optional<int64_t> Times;           // how many matching requests it applies to
  // Matches counted so far (shared by the copies of a scenario); set with Times.
  std::shared_ptr<std::atomic<int64_t>> Used;
};

// The rules of a scenario file, in file order.
class SimScenario {
 public:
  // Parse a scenario document; raises std::runtime_error for an unknown element or a bad
  // number, and what the XML reader raises.
  static SimScenario FromXML(std::string_view xml);
  // Read and parse a scenario file; raises the read error or what FromXML raises.
  static SimScenario FromFile(const std::string& path);

  // The first rule of that kind matching that has uses left; nullptr when none. A match
  // of a rule with Times uses one up (thread-safe).
  const SimRule* Find(SimRule::Kind kind, const std::string* useCase, int32_t code,
                      const std::string* signal) const;

  std::vector<SimRule> Rules;
};

// What to do with one request: the answer (nullptr to drop the connection) after a delay.
struct SimReply {
  std::unique_ptr<mxMessage> Answer;
  int32_t DelayMs = 0;
};

// The server. Reply and Log are thread-safe; Listen, then Run on one thread; Stop from any
// thread (a signal-waiting thread, for instance).
class Simulator {
 public:
  // log receives the exchange and connection lines; it must outlive the simulator. quiet:
  // no exchange lines.
  explicit Simulator(SimScenario scenario = {}, std::FILE* log = stderr, bool quiet = false);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The reply to one request; updates the session and use-case identifiers.
  SimReply Reply(const mxMessage& request);

  // Listen on address:port (port 0 picks a free one) and start accepting; answers the
  // bound port. Raises the socket error.
  int32_t Listen(const std::string& address, int32_t port);
  // Serve connections (this one and a tunnel front's, on the same threads) on as many
  // threads as there are cores until Stop; returns once every connection has ended.
  void Run();
  // Make Run return: stops accepting, ends every connection and cuts a running delay
  // short (its answer is not sent); safe from any thread, also before Run.
  void Stop();

  // Write one line to the log; thread-safe.
  void Log(const std::string& line);
  // Whether exchange lines are left out.
  bool Quiet() const { return quiet_; }

  // The exchange line for a request and its answer (nullptr: "-> drop").
  static std::string ExchangeLine(const mxMessage& request, const mxMessage* answer);

  // The context every connection is served on; a tunnel front listens on it too.
  boost::asio::io_context& Io();

 private:
  struct Impl;
  SimScenario scenario_;
  std::FILE* log_;
  bool quiet_;

  std::mutex stateLock_;  // guards nextId_ and useCases_
  int32_t nextId_ = 1001;
  std::map<int32_t, std::string> useCases_;  // identifier -> USECASEID

  std::unique_ptr<Impl> impl_;
};

// The whole program: parse the arguments, listen, print the first line, serve until
// SIGINT or SIGTERM; answers the exit code.
int SimMain(int argc, char** argv);

}  // namespace ovnet
