// The TCP link's frames over one Asio socket driven by coroutines.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <stdexcept>

#include "acuStrings.h"
#include "ovAsyncLink.h"
#include "utuDeadline.h"
#include "utuFrame.h"
#include "utuSocketError.h"
#include "utuSysUtils.h"

namespace ovnet::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr char kDefaultPort[] = "5345";
constexpr char kInvalidFrame[] = "TCP Stream: Mensagem Invalida.";
constexpr size_t kReadBuffer = 4096;
using Clock = utResponseDeadline::Clock;

std::string TextOf(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

class AsyncTcpLink final : public AsyncLink {
 public:
  explicit AsyncTcpLink(const asio::any_io_executor& executor)
      : socket_(executor), deadline_(executor) {}

  asio::awaitable<void> Open(const std::string& connectionString) override {
    std::string server;
    if (!GetConnectionParam(connectionString, "ServerName", server, false))
      throw std::runtime_error("Server name not specified.");
    std::string port;
    if (!GetConnectionParam(connectionString, "PortNumber", port, false)) port = kDefaultPort;
    timeout_ = TimeOutOf(connectionString);
    maxFrame_ = MaxFrameSizeOf(connectionString);
    if (server.empty()) RaiseSocketError(asio::error::host_not_found);

    error_code ec = co_await ConnectSocket(socket_, resolver_, server, port, deadline_, timeout_,
                                           [this] { Close(); });
    if (ec) Fail(ec);
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string() : TextOf(peer.address());
  }

  asio::awaitable<std::unique_ptr<mxMessage>> Execute(const mxMessage& request) override {
    std::string frame = WriteFrame(request);
    if (canceled_) Fail(asio::error::operation_aborted);
    if (!socket_.is_open()) RaiseSocketError(asio::error::not_socket);
    error_code ec;
    Arm();
    co_await asio::async_write(socket_, asio::buffer(frame),
                               asio::redirect_error(asio::use_awaitable, ec));
    deadline_.Stop();
    if (ec) Fail(ec);

    // The response's time rules run from the end of the write.
    utFrameReader reader(kInvalidFrame, maxFrame_);
    utResponseDeadline rules(timeout_, Clock::now());
    if (!pending_.empty()) pending_.erase(0, Feed(reader, rules, pending_));
    while (reader.GetState() == utFrameReader::State::NeedMore) {
      const int32_t wait = rules.WaitMs(Clock::now());
      if (wait == 0) Fail(asio::error::timed_out);
      if (!buffer_) buffer_ = std::make_unique<char[]>(kReadBuffer);
      deadline_.Start(wait, [this] { Close(); });
      const size_t n = co_await socket_.async_read_some(
          asio::buffer(buffer_.get(), kReadBuffer), asio::redirect_error(asio::use_awaitable, ec));
      deadline_.Stop();
      if (ec) Fail(ec);
      // One read may bring the whole answer; bytes past it belong to the next frame.
      const size_t used = Feed(reader, rules, std::string_view(buffer_.get(), n));
      if (used < n) pending_.append(buffer_.get() + used, n - used);
    }
    if (reader.GetState() == utFrameReader::State::Error) reader.Rethrow();
    std::unique_ptr<mxMessage> answer = reader.TakeMessage();
    answer->Peer = peer_;
    co_return answer;
  }

  void Cancel() override {
    canceled_ = true;
    Close();
  }

 private:
  // Give bytes to the frame reader and tell the time rules what came; answers the bytes used.
  static size_t Feed(utFrameReader& reader, utResponseDeadline& rules, std::string_view bytes) {
    const bool inBody = reader.HeaderDone();
    const size_t used = reader.Put(bytes);
    if (inBody) {
      rules.BodyArrived(used, Clock::now());
    } else if (reader.HeaderDone()) {
      rules.HeadDone(Clock::now(), reader.Needed());
    }
    return used;
  }

  // Open a TimeOut window that closes the connection when it runs out.
  void Arm() {
    deadline_.Start(timeout_, [this] { Close(); });
  }

  void Close() {
    error_code ignored;
    if (resolver_) resolver_->cancel();
    socket_.close(ignored);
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
  std::string peer_;
  std::unique_ptr<char[]> buffer_;  // made by the first read
  std::string pending_;             // bytes read past the last frame
};

}  // namespace

std::unique_ptr<AsyncLink> MakeAsyncTcpLink(const asio::any_io_executor& executor) {
  return std::make_unique<AsyncTcpLink>(executor);
}

}  // namespace ovnet::detail
