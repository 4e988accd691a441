#pragma once
// ovnetsim: an application-server simulator for demos and end-to-end tests. It listens on a
// loopback port with the TCP link's server mode, serves each connection on its own thread
// and answers the session's requests (login, use-case lookup, end of use case, logout,
// probe) and service requests, from a scenario file or with an echo.
//
// Command line: ovnetsim [--port N] [--http-port N] [--http-record DIR] [--scenario FILE],
// or ovnetsim --version
//   --port N         port on 127.0.0.1 (default 5345; 0 picks a free port)
//   --http-port N    also front an HTTP tunnel there (HttpFront.h)
//   --http-record DIR  the tunnel front records each request there
//   --scenario FILE  XML scenario (below); without it every service request is echoed
// The first line on standard output is "listening on 127.0.0.1:PORT". SIGINT and SIGTERM
// stop it (exit code 0); a bad command line or scenario exits with 2 after a message on
// standard error.
//
// Standard error gets one line per exchange, written before the answer is sent:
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
// Every rule element takes the attributes Delay (milliseconds) and Drop ("1" drops) and an
// optional <Answer>. The Answer's Code attribute (default 0) is the answer's Code; its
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
#include <thread>
#include <vector>

#include "utuLinkSock.h"
#include "utuMessage.h"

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
};

// The rules of a scenario file, in file order.
class SimScenario {
 public:
  // Parse a scenario document; raises std::runtime_error for an unknown element or a bad
  // number, and what the XML reader raises.
  static SimScenario FromXML(std::string_view xml);
  // Read and parse a scenario file; raises the read error or what FromXML raises.
  static SimScenario FromFile(const std::string& path);

  // The first rule of that kind matching; nullptr when none.
  const SimRule* Find(SimRule::Kind kind, const std::string* useCase, int32_t code,
                      const std::string* signal) const;

  std::vector<SimRule> Rules;
};

// What to do with one request: the answer (nullptr to drop the connection) after a delay.
struct SimReply {
  std::unique_ptr<mxMessage> Answer;
  int32_t DelayMs = 0;
};

// The server. Reply is thread-safe; Listen, then Run on one thread; Stop from any thread
// (a signal-waiting thread, for instance).
class Simulator {
 public:
  // log receives the exchange and connection lines; it must outlive the simulator.
  explicit Simulator(SimScenario scenario = {}, std::FILE* log = stderr);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The reply to one request; updates the session and use-case identifiers.
  SimReply Reply(const mxMessage& request);

  // Listen on address:port (port 0 picks a free one); answers the bound port. Raises the
  // link's socket error.
  int32_t Listen(const std::string& address, int32_t port);
  // Accept and serve connections, a thread each, until Stop; closes and joins them all
  // before returning.
  void Run();
  // Make Run return; safe from any thread, also before Run.
  void Stop();
  // Wait ms milliseconds, cut short by Stop; false when stopped, so a rule's long delay
  // never holds up the end of the program.
  bool Pause(int32_t ms) const;

  // The exchange line for a request and its answer (nullptr: "-> drop").
  static std::string ExchangeLine(const mxMessage& request, const mxMessage* answer);

 private:
  struct Connection;
  void Serve(Connection& connection);
  void Log(const std::string& line);

  SimScenario scenario_;
  std::FILE* log_;
  std::mutex logLock_;

  std::mutex stateLock_;  // guards nextId_ and useCases_
  int32_t nextId_ = 1001;
  std::map<int32_t, std::string> useCases_;  // identifier -> USECASEID

  std::unique_ptr<utLinkSock> server_;
  std::atomic<bool> stopping_{false};
  std::mutex connectionsLock_;  // guards connections_ and the links' Interrupt
  std::vector<std::unique_ptr<Connection>> connections_;
};

// The whole program: parse the arguments, listen, print the first line, serve until
// SIGINT or SIGTERM; answers the exit code.
int SimMain(int argc, char** argv);

}  // namespace ovnet
