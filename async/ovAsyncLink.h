#pragma once
// The transports under AsyncSession: the TCP link's frames and the HTTP tunnel, each one
// connection driven by coroutines on the session's executor, and the deadline that bounds
// their waits. Internal to the ovnet_async library.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utuMessage.h"

namespace ovnet::detail {

// One connection carrying one exchange at a time. Cancel may come while an operation is
// pending: it closes the connection and the operation raises "Operation canceled".
class AsyncLink {
 public:
  virtual ~AsyncLink() = default;
  // Read the connection string and, for TCP, connect. Raises the matching link's texts.
  virtual boost::asio::awaitable<void> Open(const std::string& connectionString) = 0;
  // Send the request and answer the answer frame (nullptr when none is expected).
  virtual boost::asio::awaitable<std::unique_ptr<mxMessage>> Execute(const mxMessage& request) = 0;
  virtual void Cancel() = 0;
};

std::unique_ptr<AsyncLink> MakeAsyncTcpLink(const boost::asio::any_io_executor& executor);
std::unique_ptr<AsyncLink> MakeAsyncHttpLink(const boost::asio::any_io_executor& executor);
// The transport of a provider, named as the links registry names the blocking links ("tcp/ip",
// "http", ignoring case); raises the registry's error for any other.
std::unique_ptr<AsyncLink> MakeAsyncLink(std::string_view provider,
                                         const boost::asio::any_io_executor& executor);

// A timer that runs an action (closing the connection) when a wait outlasts its window.
// Start opens a window and replaces the previous one; Stop ends it. A handler that finds
// its window replaced, stopped or the deadline gone does nothing.
class Deadline {
 public:
  explicit Deadline(const boost::asio::any_io_executor& executor)
      : timer_(executor), state_(std::make_shared<State>()) {}
  ~Deadline() { state_->Gone = true; }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // A window of milliseconds (negative: no limit) after which onExpire runs once.
  template <class F>
  void Start(int32_t milliseconds, F onExpire) {
    const uint64_t generation = ++state_->Generation;
    state_->Expired = false;
    if (milliseconds < 0) return;
    armed_ = true;
    timer_.expires_after(std::chrono::milliseconds(milliseconds));
    timer_.async_wait([state = state_, generation,
                       onExpire = std::move(onExpire)](const boost::system::error_code& ec) {
      if (ec || state->Gone || state->Generation != generation) return;
      state->Expired = true;
      onExpire();
    });
  }
  // End the window; a pending wait is cancelled so that it does not keep the context busy.
  void Stop() {
    ++state_->Generation;
    if (!armed_) return;
    armed_ = false;
    timer_.cancel();
  }
  // Whether the last window ran out.
  bool Expired() const { return state_->Expired; }

 private:
  struct State {
    uint64_t Generation = 0;
    bool Expired = false;
    bool Gone = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
  bool armed_ = false;  // a wait may be pending
};

// Connect socket to host:port (Nagle off): a numeric address directly, a name through
// resolver (made for the lookup, cancelled by onExpire). Each step waits at most timeout
// milliseconds (negative: no limit), after which onExpire runs. Answers the error.
boost::asio::awaitable<boost::system::error_code> ConnectSocket(
    boost::asio::ip::tcp::socket& socket, std::optional<boost::asio::ip::tcp::resolver>& resolver,
    const std::string& host, const std::string& port, Deadline& deadline, int32_t timeout,
    const std::function<void()>& onExpire);

// The MaxFrameSize of a connection string, as the links read it.
uint32_t MaxFrameSizeOf(const std::string& connectionString);
// The TimeOut of a connection string in milliseconds; -1 when missing, not an integer or
// negative.
int32_t TimeOutOf(const std::string& connectionString);

}  // namespace ovnet::detail
