/*
 * Accepts TCP connections in one coroutine and hands each to the serve function given to Listen,
 * which runs as a coroutine on that connection's strand. Nothing moves until some thread runs the
 * io_context. active_ counts the accept loop and the connection coroutines, live_ holds the
 * connections that Stop has to shut down, and stopping_ tells the coroutines to end. Stop only
 * posts work and returns; the destructor is what waits, by running the context itself until the
 * count is zero.
 */
#include "SimListener.h"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "acuText.h"
#include "utuSocketError.h"

namespace ovnet::sim {

namespace {

using asio::use_awaitable;

// How long the acceptor waits after a failed accept before it tries again: a connection
// that could not be taken stays queued and would make it spin.
constexpr std::chrono::milliseconds kAcceptPause{100};

std::string OpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "unknown";
  return std::to_string(limit.rlim_cur);
}

}  // namespace

void WriteLogLine(std::FILE* log, const std::string& line) {
  std::string text = InternalToConsole(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), log);
  std::fflush(log);
}

Listener::Listener(asio::io_context& io, Log log)
    : io_(io),
      log_(std::move(log)),
      acceptor_(asio::make_strand(io)),
      pause_(acceptor_.get_executor()) {}

Listener::~Listener() {
  if (active_ == 0) {
    // Nothing of this listener runs (it never listened, or it has drained): close here, since
    // a handler posted now would run after it is gone, on a context another listener drains.
    error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  Stop();
  // A context that ran out of work is stopped, and run_one would then return 0 at once without
  // running what Stop has just posted.
  if (io_.stopped()) io_.restart();
  while (active_ > 0 && io_.run_one() > 0) {
  }
}

int32_t Listener::Listen(const std::string& address, int32_t port, Serve serve, bool resetOnClose) {
  serve_ = std::move(serve);
  tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<uint16_t>(port));
  // Each step below runs only while ec is clear, so ec still holds the first failure when it is
  // raised.
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted sockets inherit the linger setting.
  if (!ec && resetOnClose) acceptor_.set_option(asio::socket_base::linger(true, 0), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // The link's texts: "Synapse TCP/IP Socket error 10048: Address already in use".
  if (ec) detail::RaiseSocketError(ec);
  port_ = acceptor_.local_endpoint().port();
  ++active_;
  asio::co_spawn(acceptor_.get_executor(), AcceptLoop(), asio::detached);
  return port_;
}

void Listener::Stop() {
  std::unordered_set<std::shared_ptr<Connection>> live;
  {
    // stopping_ is set under the lock that AcceptLoop takes to insert, so a new connection is
    // either in this copy or is dropped there.
    std::lock_guard lock(lock_);
    stopping_ = true;
    live = live_;
  }
  asio::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  });
  for (const std::shared_ptr<Connection>& connection : live) {
    asio::post(connection->Socket.get_executor(), [connection] {
      error_code ignored;
      // The shutdown ends a pending read, so the coroutine wakes and finishes by itself.
      connection->Socket.shutdown(tcp::socket::shutdown_both, ignored);
      connection->Timer.cancel();
    });
  }
}

asio::awaitable<bool> Listener::Delay(Connection& connection, int32_t ms) {
  // Stop's cancel only ends a wait that is already pending, so a stop that came earlier has to be
  // seen here.
  if (stopping_) co_return false;
  if (ms <= 0) co_return true;
  connection.Timer.expires_after(std::chrono::milliseconds(ms));
  error_code ec;
  co_await connection.Timer.async_wait(asio::redirect_error(use_awaitable, ec));
  co_return !stopping_;
}

asio::awaitable<void> Listener::AcceptLoop() {
  bool starved = false;
  int64_t accepted = 0;
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(
        asio::any_io_executor(asio::make_strand(io_)), asio::redirect_error(use_awaitable, ec));
    if (stopping_ || ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        // Only the first failure of a shortage is logged; without the flag a line would come every
        // 100 ms.
        if (!starved) {
          log_("cannot accept a connection on port " + std::to_string(port_) +
               ": no file descriptor left (open-files limit " + OpenFilesLimit() +
               "); retrying every " + std::to_string(kAcceptPause.count()) +
               " ms until connections close");
        }
        starved = true;
      } else {
        log_("cannot accept a connection on port " + std::to_string(port_) + ": " + ec.message());
      }
      pause_.expires_after(kAcceptPause);
      co_await pause_.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    if (starved) {
      log_("accepting connections on port " + std::to_string(port_) + " again");
      starved = false;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), ++accepted);
    connection->Socket.set_option(tcp::no_delay(true), ec);
    tcp::endpoint remote = connection->Socket.remote_endpoint(ec);
    if (!ec) connection->Peer = remote.address().to_string();
    {
      std::lock_guard lock(lock_);
      // This leaves the only reference to the connection behind, and its end closes the socket.
      if (stopping_) break;
      live_.insert(connection);
    }
    ++active_;
    asio::co_spawn(connection->Socket.get_executor(), Run(connection), asio::detached);
  }
  Ended();
}

asio::awaitable<void> Listener::Run(std::shared_ptr<Connection> connection) {
  try {
    // An exception that got past this block would skip the steps below: live_ would keep the
    // connection and active_ would stay too high.
    co_await serve_(connection);
  } catch (const std::exception& e) {
    log_("connection " + connection->Peer + " failed: " + e.what());
  }
  {
    std::lock_guard lock(lock_);
    live_.erase(connection);
  }
  Ended();
}

void Listener::Ended() {
  // The last coroutine to end wakes a destructor waiting in run_one.
  if (--active_ == 0) asio::post(io_, [] {});
}

}  // namespace ovnet::sim
