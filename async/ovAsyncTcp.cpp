// The TCP link's frames over one Asio socket driven by coroutines.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>

#include "ovAsyncLink.h"
#include "utuFrame.h"
#include "utuResolve.h"
#include "utuSocketError.h"
#include "utuTrace.h"

namespace ovnet::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr size_t kReadBuffer = 4096;
using Clock = utFrameReceiver::Clock;

class AsyncTcpLink final : public AsyncLink {
 public:
  explicit AsyncTcpLink(const asio::any_io_executor& executor)
      : socket_(executor), deadline_(executor) {}

  asio::awaitable<void> Open(const std::string& connectionString) override {
    const TcpTarget target = ReadTcpTarget(connectionString);
    timeout_ = TimeOutOf(connectionString);
    maxFrame_ = MaxFrameSizeOf(connectionString);

    error_code ec = co_await ConnectSocket(socket_, resolver_, target.Host, target.Port, deadline_,
                                           timeout_, [this] { Close(); });
    if (ec) Fail(ec);
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string() : AddressText(peer.address());
    peerText_ = ec ? std::string() : EndpointText(peer);
  }

  asio::awaitable<std::unique_ptr<mxMessage>> Execute(const mxMessage& request) override {
    std::string frame = WriteFrame(request);
    if (canceled_) Fail(asio::error::operation_aborted);
    if (!socket_.is_open())
      RaiseSocketError(dropped_ ? asio::error::not_connected : asio::error::not_socket);
    error_code ec;
    // Each wait for room is bounded, not the whole write: a peer that keeps reading keeps
    // a large request going.
    for (std::string_view rest = frame; !rest.empty();) {
      Arm();
      const size_t sent = co_await socket_.async_write_some(
          asio::buffer(rest.data(), rest.size()), asio::redirect_error(asio::use_awaitable, ec));
      deadline_.Stop();
      if (ec) Fail(ec);
      rest.remove_prefix(sent);
    }
    const bool trace = TraceEnabled();
    if (trace) TraceFrame(TraceDirection::Sent, peerText_, frame);

    // The response's time rules run from the end of the write.
    utFrameReceiver receiver(maxFrame_, timeout_, Clock::now(), trace);
    if (!pending_.empty()) pending_.erase(0, receiver.Put(pending_, Clock::now()));
    while (receiver.NeedMore()) {
      const int32_t wait = receiver.WaitMs(Clock::now());
      if (wait == 0) Fail(asio::error::timed_out);
      if (!buffer_) buffer_ = std::make_unique<char[]>(kReadBuffer);
      deadline_.Start(wait, [this] { Close(); });
      const size_t n = co_await socket_.async_read_some(
          asio::buffer(buffer_.get(), kReadBuffer), asio::redirect_error(asio::use_awaitable, ec));
      deadline_.Stop();
      if (ec) Fail(ec);
      // One read may bring the whole answer; bytes past it belong to the next frame.
      const size_t used = receiver.Put(std::string_view(buffer_.get(), n), Clock::now());
      if (used < n) pending_.append(buffer_.get() + used, n - used);
    }
    if (trace && receiver.WholeFrame())
      TraceFrame(TraceDirection::Received, peerText_, receiver.Bytes());
    if (!receiver.WholeFrame()) Drop();
    co_return receiver.Finish(peer_);
  }

  void Cancel() override {
    canceled_ = true;
    Close();
  }

 private:
  // Open a TimeOut window that closes the connection when it runs out.
  void Arm() {
    deadline_.Start(timeout_, [this] { Close(); });
  }

  void Close() {
    error_code ignored;
    if (resolver_) resolver_->cancel();
    socket_.close(ignored);
  }

  // Close after a framing error; the next exchange raises "not connected".
  void Drop() {
    Close();
    pending_.clear();
    dropped_ = true;
  }

  [[noreturn]] void Fail(const error_code& ec) {
    deadline_.Stop();
    if (canceled_) throw std::runtime_error("Operation canceled");
    if (deadline_.Expired()) RaiseSocketError(asio::error::timed_out);
    RaiseSocketError(ec);
  }

  tcp::socket socket_;
  std::optional<tcp::resolver> resolver_;
  Deadline deadline_;
  int32_t timeout_ = -1;
  uint32_t maxFrame_ = 0;
  bool canceled_ = false;
  bool dropped_ = false;
  std::string peer_;
  std::string peerText_;            // "address:port", for the frame trace
  std::unique_ptr<char[]> buffer_;  // made by the first read
  std::string pending_;             // bytes read past the last frame
};

}  // namespace

std::unique_ptr<AsyncLink> MakeAsyncTcpLink(const asio::any_io_executor& executor) {
  return std::make_unique<AsyncTcpLink>(executor);
}

}  // namespace ovnet::detail
