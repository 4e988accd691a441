#pragma once
// The simulator's HTTP tunnel front: POSTed frames are answered by the same engine
// (Simulator::Reply), scenario and log as the TCP side, the answer frame as the response
// body. Each connection is a coroutine on the engine's io_context (SimListener.h), served by
// the engine's threads; keep-alive follows the request's version and Connection header.
//
// The scenario's <Http> element (ignored by the TCP side) shapes the tunnel:
//   <Http User="u" Password="p" Cookie="sid" Idle="200">
//     <Respond Code="25" Status="500" Reason="Erro+interno"/>
//     <Respond Signal="Lento" Chunked="1" Continue="1" Close="1"/>
//     <Respond Code="26" Raw="HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n@!"/>
//     <Respond Code="27" Raw="HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
//              Flood="1000" FloodChunked="1"/>
//   </Http>
// Http attributes, each optional:
//   User, Password  basic authentication required (401 otherwise)
//   Cookie          every response sets NAME=N (a new number each time); on a kept-alive
//                   connection a request without the cookie last set there gets 403
//   Idle            milliseconds after which a kept-alive connection with no new request
//                   is closed by the front
// Respond (first match in file order wins; Code and Signal match the request frame's Code
// and SignalName, each when given):
//   Status, Reason  answer this status line instead of the frame (Reason default "Error")
//   Close="1"       answer with Connection: close and close
//   Chunked="1"     send the frame in chunked coding
//   Continue="1"    send an interim "100 Continue" first
//   Raw             send these bytes instead of a response (\r \n \t \\ \xHH escapes),
//                   then Flood blocks of 64 KiB filler ("FloodChunked" wraps each block
//                   as a chunk), then close
// Each request gets one line on the log before its answer (none when the engine is quiet):
//   http peer=127.0.0.1 conn=1 POST /path HTTP/1.1 -> status=200
// followed by the exchange line of the TCP side when a frame was answered. With a record
// directory each request's bytes, exactly as received, go to request-N.bin there (N from 1).

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Simulator.h"

namespace ovnet {

// One <Respond> rule.
struct SimHttpRule {
  std::optional<int32_t> Code;
  std::optional<std::string> Signal;
  int32_t Status = 0;  // 0: answer the frame
  std::string Reason = "Error";
  bool Close = false;
  bool Chunked = false;
  bool Continue = false;
  std::optional<std::string> Raw;
  int32_t Flood = 0;
  bool FloodChunked = false;
};

// The <Http> element of a scenario.
struct SimHttpScenario {
  // The <Http> element of the document, or the defaults without one. Raises
  // std::runtime_error for an unknown attribute or element or a bad number.
  static SimHttpScenario FromXML(std::string_view xml);
  static SimHttpScenario FromFile(const std::string& path);

  // The first matching rule; nullptr when none.
  const SimHttpRule* Find(const mxMessage& request) const;

  std::optional<std::string> User, Password;
  std::string Cookie;
  int32_t IdleMs = 0;
  std::vector<SimHttpRule> Rules;
};

// Bytes of a Raw attribute: \r \n \t \\ and \xHH escapes replaced.
std::string DecodeRawEscapes(std::string_view text);

// The front. Listen (it then accepts on the engine's io_context, which the engine's Run
// serves), or Run on a thread of its own; Stop from any thread.
class SimHttpFront {
 public:
  // engine answers the frames; both it and log must outlive the front. recordDir empty:
  // nothing recorded.
  SimHttpFront(Simulator& engine, SimHttpScenario scenario, std::FILE* log,
               std::string recordDir = {});
  ~SimHttpFront();
  SimHttpFront(const SimHttpFront&) = delete;
  SimHttpFront& operator=(const SimHttpFront&) = delete;

  // Listen on address:port (0 picks one) and start accepting; answers the bound port.
  // Raises on failure.
  int32_t Listen(const std::string& address, int32_t port);
  // Run the engine's io_context on this thread until there is nothing left to serve
  // (after Stop, and the engine's Stop when it listens too).
  void Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovnet
