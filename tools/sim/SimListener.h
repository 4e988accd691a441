#pragma once
// What the simulator's TCP side and its tunnel front share: a listening socket whose
// connections are each served by a coroutine on one io_context that several threads run.
// Each connection lives on its own strand, so its socket and timer are only touched there
// (by its coroutine, or by Stop through a post); the listener keeps the live ones so that
// Stop reaches them. A delay is a timer of its connection, never a sleeping thread.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace ovnet::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One accepted connection; its socket's executor is the connection's strand.
struct Connection {
  Connection(tcp::socket socket, int64_t number)
      : Socket(std::move(socket)), Timer(Socket.get_executor()), Number(number) {}
  tcp::socket Socket;
  asio::steady_timer Timer;  // the delay of a rule
  int64_t Number;            // 1 for the listener's first connection, then 2, ...
  std::string Peer;          // the peer's address as text
  // The tunnel front's idle wait on Timer: which wait is current, and whether it expired.
  uint64_t IdleRound = 0;
  bool IdleFired = false;
};

class Listener {
 public:
  using Serve = std::function<asio::awaitable<void>(std::shared_ptr<Connection>)>;
  using Log = std::function<void(const std::string&)>;

  // io must outlive the listener; log gets the listener's own lines (accept failures).
  Listener(asio::io_context& io, Log log);
  // Stops and runs io until every coroutine of this listener has ended.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listen on address:port (0 picks a free one) and start accepting on io: serve runs for
  // each connection on its own strand. Answers the bound port; raises the socket error as
  // the TCP link words it. resetOnClose ends connections with a reset (no TIME_WAIT, for
  // thousands of them), which drops bytes not yet sent.
  int32_t Listen(const std::string& address, int32_t port, Serve serve, bool resetOnClose = true);
  // Close the listening socket, shut every live connection down and cancel its delay;
  // safe from any thread, also before Listen.
  void Stop();
  bool Stopping() const { return stopping_; }

  // Wait ms milliseconds on the connection's timer (on its strand); false when the
  // listener stops, before or during the wait.
  asio::awaitable<bool> Delay(Connection& connection, int32_t ms);

 private:
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Run(std::shared_ptr<Connection> connection);
  void Ended();

  asio::io_context& io_;
  Log log_;
  Serve serve_;
  tcp::acceptor acceptor_;    // on its own strand, with pause_
  asio::steady_timer pause_;  // between attempts when accept fails
  int32_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> active_{0};  // the accept loop and connection coroutines running
  std::mutex lock_;                 // guards live_ against Stop
  std::unordered_set<std::shared_ptr<Connection>> live_;
};

// Write one line (internal text, converted for the console) and flush it: one write per
// line, so lines from several threads never mix.
void WriteLogLine(std::FILE* log, const std::string& line);

}  // namespace ovnet::sim
