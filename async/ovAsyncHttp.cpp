// The HTTP tunnel for one asynchronous session: one connection (plain, TLS, or TLS inside a
// proxy's CONNECT tunnel), kept alive as the protocol version allows, carrying each frame
// as the body of a POST and its answer frame as the response body. The settings, request
// bytes, response receiver, TLS policy, cookie rules and texts are the blocking tunnel
// link's; only the waits are this file's.

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <stdexcept>

#include "ovAsyncLink.h"
#include "utuFrame.h"
#include "utuHttpDetailExchange.h"
#include "utuHttpDetailReceiver.h"
#include "utuHttpDetailRequest.h"
#include "utuHttpDetailTls.h"
#include "utuTrace.h"

namespace ovnet::detail {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr char kClosedByServer[] = "Connection closed by the server";
constexpr size_t kReadChunk = 4096;

// A failure before the request reached the server: raised to the caller.
struct SendError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each exchange goes through Send, which connects when needed, and then ReadResponse. place_ is
// set as the last step of Connect and cleared by CloseConnection, so a non-empty value means a
// connection ready for requests, TLS handshake included.
class AsyncHttpLink final : public AsyncLink {
 public:
  explicit AsyncHttpLink(const asio::any_io_executor& executor)
      : executor_(executor), socket_(executor), deadline_(executor) {}

  asio::awaitable<void> Open(const std::string& connectionString) override {
    // Nothing is connected here: the first Execute connects, so an unreachable server shows up
    // there and not in Open.
    settings_ = ReadTunnelSettings(connectionString);
    headers_ = TunnelHeaders(settings_.SystemCode, settings_.ServerName, settings_.PortNumber);
    co_return;
  }

  asio::awaitable<std::unique_ptr<mxMessage>> Execute(const mxMessage& request) override {
    std::string frame = WriteFrame(request);
    // The third byte of the frame is 'R' when an answer is expected. For any other value the HTTP
    // response is still read, but Execute gives nullptr, even when that reading fails.
    const bool answered = frame[2] == 'R';
    const int32_t sequence = request.Sequence;
    const int32_t extra = request.Extra;
    if (canceled_) Fail(asio::error::operation_aborted);
    // Stands outside the try below: a failure to send is raised to the caller, while a failure to
    // read becomes an error answer.
    co_await Send(frame);
    if (TraceEnabled()) TraceFrame(TraceDirection::Sent, TunnelPeer(settings_.TunnelURL), frame);

    std::unique_ptr<mxMessage> answer;
    std::string failure;
    try {
      utHttpReceiver receiver(buffer_, settings_.Timeout, utHttpReceiver::Clock::now(),
                              settings_.MaxFrameSize);
      co_await ReadResponse(receiver);
      const utHttpResponseReader& reader = receiver.Response;
      // Cookies are taken whatever the status, and also when no answer is expected, since the next
      // request head is written from the same jar.
      for (const std::string& cookie : reader.SetCookies) cookies_.Apply(cookie);
      if (!receiver.KeepConnection(settings_.ProtocolVersion, throughProxy_,
                                   tls_ && TlsHoldsBytes(tls_->native_handle())))
        CloseConnection();
      int32_t total = 0;
      if (answered) {
        answer =
            TunnelAnswer(reader.Status, reader.Reason, reader.Body, settings_.MaxFrameSize, total);
        if (TraceEnabled())
          TraceFrame(TraceDirection::Received, TunnelPeer(settings_.TunnelURL), reader.Body);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // clear() would keep the allocation; swapping with an empty string gives it back, so an idle
    // session does not go on holding the room of one large response.
    if (buffer_.capacity() > kIdleConnectionRoom) std::string().swap(buffer_);
    if (failure.empty()) co_return answer;
    // Cancel is raised, unlike other read failures. It is tested after the success return, so an
    // answer that was already complete is still delivered.
    if (canceled_) throw std::runtime_error("Operation canceled");
    CloseConnection();
    if (!answered) co_return nullptr;
    co_return TunnelErrorAnswer(sequence, extra, failure);
  }

  void Cancel() override {
    // Never set back: a later Execute on this link fails at once, and going on takes a new link.
    canceled_ = true;
    CloseConnection();
  }

 private:
  // Connect when needed and write the request with the frame as its body. A write that fails
  // on a kept-alive connection is made once more on a new one.
  asio::awaitable<void> Send(const std::string& frame) {
    try {
      const utTunnelSettings& s = settings_;
      utHttpUrl url = ParseHttpUrl(s.TunnelURL);
      const bool proxy = !s.ProxyHost.empty();
      // True for a plain http URL behind a proxy, where the proxy itself reads the request. An
      // https URL behind the same proxy gives false: its request travels inside the CONNECT tunnel
      // and is written as if to the server directly.
      throughProxy_ = proxy && !url.Https;
      const std::string place = ConnectionPlace(url, s.ProxyHost, s.ProxyPort, s.ProxyUser);

      utHttpRequestHead r;
      r.Method = "POST";
      r.Url = &url;
      r.ProxyForm = throughProxy_;
      r.ProxyUser = s.ProxyUser;
      r.ProxyPass = s.ProxyPass;
      r.UserName = s.TunnelUserName;
      r.Password = s.TunnelPassword;
      r.Protocol = s.ProtocolVersion;
      r.UserAgent = kTunnelUserAgent;
      r.MimeType = kTunnelContentType;
      r.Cookies = &cookies_;
      r.Headers = &headers_;
      r.ContentLength = frame.size();
      const std::string head = WriteRequestHead(r);

      const bool reused = place_ == place && !Stale();
      if (!reused) co_await Connect(url, place);
      error_code ec = co_await Write(head, frame);
      if (ec && reused) {
        co_await Connect(url, place);
        ec = co_await Write(head, frame);
      }
      if (ec) Fail(ec);
    } catch (...) {
      // A connect that failed halfway, for example in the handshake, leaves an open socket with
      // place_ empty; it is closed here instead of lingering until the next Send.
      CloseConnection();
      throw;
    }
  }

  asio::awaitable<error_code> Write(const std::string& head, const std::string& body) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    error_code ec;
    // One window covers head and body together, so even a large frame has to be written whole
    // within TimeOut.
    Arm();
    if (tls_) {
      co_await asio::async_write(*tls_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    }
    deadline_.Stop();
    co_return ec;
  }

  asio::awaitable<void> ReadResponse(utHttpReceiver& receiver) {
    // The connection can be closed between the end of the write and this point, as by Cancel; in
    // that case Execute raises "Operation canceled" instead of this text.
    if (place_.empty()) throw std::runtime_error(kClosedByServer);
    if (tls_) {
      co_await ReadInto(*tls_, receiver);
    } else {
      co_await ReadInto(socket_, receiver);
    }
  }

  // Read one response from the open connection until the receiver has it.
  template <class Stream>
  asio::awaitable<void> ReadInto(Stream& stream, utHttpReceiver& receiver) {
    while (!receiver.Finished()) {
      const int32_t wait = receiver.NextWait(utHttpReceiver::Clock::now());
      if (receiver.Finished()) break;
      if (wait == 0) Fail(asio::error::timed_out);
      error_code ec;
      deadline_.Start(wait, [this] { CloseConnection(); });
      const size_t n =
          co_await stream.async_read_some(asio::buffer(receiver.Room(kReadChunk), kReadChunk),
                                          asio::redirect_error(asio::use_awaitable, ec));
      deadline_.Stop();
      receiver.Received(n);
      if (!ec) continue;
      // The end of the stream can be the proper end of a response, which Ended decides. A close
      // made by Cancel or by the deadline must not pass for the server's own, or a cut-off body
      // could be taken as whole.
      if (canceled_ || !receiver.Ended(EndsStream(ec) && !deadline_.Expired())) Fail(ec);
    }
  }

  asio::awaitable<void> Connect(const utHttpUrl& url, const std::string& place) {
    CloseConnection();
    // No operation is pending now, so the old TLS layer can go.
    tls_.reset();
    tlsContext_.reset();
    const bool proxy = !settings_.ProxyHost.empty();
    co_await ConnectTcp(proxy ? settings_.ProxyHost : url.Host,
                        proxy ? settings_.ProxyPort : url.Port);
    if (url.Https) {
      // CONNECT goes first, unencrypted, to the proxy; the handshake then runs through the tunnel
      // and expects the URL's host as its peer, not the proxy.
      if (proxy) co_await ProxyConnect(url);
      co_await Handshake(url);
    }
    place_ = place;
  }

  asio::awaitable<void> ConnectTcp(const std::string& host, const std::string& port) {
    const error_code ec = co_await ConnectSocket(socket_, resolver_, host, port, deadline_,
                                                 settings_.Timeout, [this] { CloseConnection(); });
    if (ec) Fail(ec);
  }

  // Open a CONNECT tunnel through the proxy to the URL's host and port.
  asio::awaitable<void> ProxyConnect(const utHttpUrl& url) {
    const std::string request =
        WriteConnectRequest(url, settings_.ProxyUser, settings_.ProxyPass, kTunnelUserAgent);
    error_code ec;
    Arm();
    co_await asio::async_write(socket_, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    deadline_.Stop();
    if (ec) Fail(ec);
    utHttpReceiver receiver(buffer_, settings_.Timeout, utHttpReceiver::Clock::now(), 0, true);
    // ReadInto is called directly because ReadResponse would throw: place_ stays empty until
    // Connect ends.
    co_await ReadInto(socket_, receiver);
    receiver.CheckProxyAnswer();
  }

  asio::awaitable<void> Handshake(const utHttpUrl& url) {
    tlsContext_ = SharedTlsContext({settings_.CAFile, settings_.CertFile, settings_.KeyFile});
    tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket_), *tlsContext_);
    // The stream owns the connection from here on; socket_ holds a closed socket, which the next
    // Connect opens once tls_ is gone.
    socket_ = tcp::socket(executor_);
    ExpectTlsPeer(tls_->native_handle(), url.Host);
    error_code ec;
    Arm();
    co_await tls_->async_handshake(ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
    deadline_.Stop();
    if (ec) Fail(ec);
  }

  tcp::socket& Lowest() { return tls_ ? tls_->next_layer() : socket_; }

  bool Stale() {
    return IdleConnectionStale(Lowest().is_open() ? Lowest().native_handle() : -1,
                               tls_ ? tls_->native_handle() : nullptr, buffer_);
  }

  // Runs from the deadline's handler and from Cancel while an operation may be pending, so it
  // closes the socket but leaves tls_ in place for Connect to destroy later. Calling it on a
  // closed connection does no harm.
  void CloseConnection() {
    error_code ignored;
    if (resolver_) resolver_->cancel();
    Lowest().close(ignored);
    place_.clear();
    buffer_.clear();
  }

  void Arm() {
    deadline_.Start(settings_.Timeout, [this] { CloseConnection(); });
  }

  // Raise the transport failure's text ("Connection timed out" when the deadline closed the
  // connection, "Operation canceled" after Cancel).
  [[noreturn]] void Fail(const error_code& ec) {
    // Stop leaves Expired as it was, so the test below still works. Cancel and expiry are tested
    // before ec because both close the socket, and ec would then show just an aborted operation.
    deadline_.Stop();
    if (canceled_) throw std::runtime_error("Operation canceled");
    if (deadline_.Expired())
      throw std::runtime_error(TransportErrorText(asio::error::timed_out, 0));
    long verify = tls_ ? SSL_get_verify_result(tls_->native_handle()) : X509_V_OK;
    throw std::runtime_error(TransportErrorText(ec, verify));
  }

  asio::any_io_executor executor_;
  tcp::socket socket_;
  // Declared before tls_ so that it is destroyed after the stream that uses it.
  std::shared_ptr<ssl::context> tlsContext_;
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::resolver> resolver_;
  Deadline deadline_;
  std::string place_;  // where the open connection goes; empty when closed
  bool throughProxy_ = false;
  bool canceled_ = false;
  std::string buffer_;  // bytes read and not yet parsed
  utHttpCookieJar cookies_;
  utTunnelSettings settings_;
  std::vector<std::string> headers_;
};

}  // namespace

std::unique_ptr<AsyncLink> MakeAsyncHttpLink(const asio::any_io_executor& executor) {
  return std::make_unique<AsyncHttpLink>(executor);
}

}  // namespace ovnet::detail
