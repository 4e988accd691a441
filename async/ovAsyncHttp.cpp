// The HTTP tunnel for one asynchronous session: one connection (plain, TLS, or TLS inside a
// proxy's CONNECT tunnel), kept alive as the protocol version allows, carrying each frame
// as the body of a POST and its answer frame as the response body. The request bytes, the
// response reader, the cookie rules and the texts are the blocking tunnel client's.

#include <poll.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "acuStrings.h"
#include "ovAsyncLink.h"
#include "utuFrame.h"
#include "utuHttpClient.h"
#include "utuHttpRequest.h"
#include "utuLinkHTTP.h"

namespace ovnet::detail {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; Orvane Saguarel)";
constexpr char kContentType[] = "Application/octet-stream";
constexpr char kInvalidFrame[] = "HTTP Stream: Mensagem Inv\xE1lida.";
constexpr char kStreamReadError[] = "Stream read error";
constexpr char kClosedByServer[] = "Connection closed by the server";
constexpr int32_t kErrorAnswerCode = 18;
constexpr size_t kReadChunk = 4096;
constexpr size_t kBodyRate = 1024;          // bytes each TimeOut window must bring
constexpr size_t kIdleBufferLimit = 65536;  // capacity an idle connection may keep

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// One TLS context for every session of the process while the trust store settings stay
// the same: loading the trust store per connection would cost more than the exchange.
std::shared_ptr<ssl::context> SharedTlsContext() {
  static std::mutex lock;
  static std::string key;
  static std::shared_ptr<ssl::context> cached;
  std::string current = Env("SSL_CERT_FILE") + '\n' + Env("SSL_CERT_DIR");
  std::lock_guard guard(lock);
  if (!cached || key != current) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    ConfigureTlsContext(*context);
    cached = std::move(context);
    key = std::move(current);
  }
  return cached;
}

// A failure before the request reached the server: raised to the caller.
struct SendError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class AsyncHttpLink final : public AsyncLink {
 public:
  explicit AsyncHttpLink(const asio::any_io_executor& executor)
      : executor_(executor), socket_(executor), deadline_(executor) {}

  asio::awaitable<void> Open(const std::string& connectionString) override {
    // The tunnel link reads the connection string; its rules and messages apply as they are.
    utLinkHTTP settings;
    settings.Open(connectionString);
    url_ = settings.TunnelURL;
    proxyHost_ = settings.ProxyHost;
    proxyPort_ = settings.ProxyPort;
    proxyUser_ = settings.ProxyUser;
    proxyPass_ = settings.ProxyPass;
    userName_ = settings.TunnelUserName;
    password_ = userName_.empty() ? std::string() : settings.TunnelPassword;
    protocol_ = settings.ProtocolVersion;
    timeout_ = settings.Timeout;
    maxFrame_ = settings.MaxFrameSize;
    headers_.clear();
    if (!settings.SystemCode.empty()) headers_.push_back("ovSystemCode: " + settings.SystemCode);
    if (!settings.ServerName.empty()) headers_.push_back("ovServer: " + settings.ServerName);
    if (!settings.PortNumber.empty()) headers_.push_back("ovPort: " + settings.PortNumber);
    co_return;
  }

  asio::awaitable<std::unique_ptr<mxMessage>> Execute(const mxMessage& request) override {
    std::string frame = WriteFrame(request);
    const bool answered = frame[2] == 'R';
    const int32_t sequence = request.Sequence;
    const int32_t extra = request.Extra;
    if (canceled_) Fail(asio::error::operation_aborted);
    co_await Send(frame);

    std::unique_ptr<mxMessage> answer;
    std::string failure;
    try {
      utHttpResponseReader reader;
      reader.MaxFrameSize = maxFrame_;
      co_await ReadResponse(reader);
      for (const std::string& cookie : reader.SetCookies) cookies_.Apply(cookie);
      const bool close = protocol_ != "1.1" || !reader.KeepAlive || reader.ConnectionClose ||
                         (throughProxy_ && reader.ProxyConnectionClose) || !buffer_.empty() ||
                         (tls_ && TlsHoldsBytes(tls_->native_handle()));
      if (close) CloseConnection();
      if (answered) answer = AnswerOf(reader);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (buffer_.capacity() > kIdleBufferLimit) std::string().swap(buffer_);
    if (failure.empty()) co_return answer;
    if (canceled_) throw std::runtime_error("Operation canceled");
    CloseConnection();
    if (!answered) co_return nullptr;
    // A failed read becomes the error answer the tunnel link gives.
    answer = mxAnswerMessage::CreateBlank();
    answer->Sequence = sequence;
    answer->Code = 1;
    answer->Context = extra;
    answer->Extra = 0;
    answer->Root().AddField("MESSAGE").SetAsText(failure);
    answer->Root().AddField("CODE").SetAsInteger(kErrorAnswerCode);
    co_return answer;
  }

  void Cancel() override {
    canceled_ = true;
    CloseConnection();
  }

 private:
  // Connect when needed and write the request with the frame as its body. A write that fails
  // on a kept-alive connection is made once more on a new one.
  asio::awaitable<void> Send(const std::string& frame) {
    try {
      utHttpUrl url = ParseHttpUrl(url_);
      const bool proxy = !proxyHost_.empty();
      throughProxy_ = proxy && !url.Https;
      std::string place = (url.Https ? "https " : "http ") + url.Host + " " + url.Port;
      if (proxy) place += " via " + proxyHost_ + " " + proxyPort_ + " " + proxyUser_;

      utHttpRequestHead r;
      r.Method = "POST";
      r.Url = &url;
      r.ProxyForm = throughProxy_;
      r.ProxyUser = proxyUser_;
      r.ProxyPass = proxyPass_;
      r.UserName = userName_;
      r.Password = password_;
      r.Protocol = protocol_;
      r.UserAgent = kUserAgent;
      r.MimeType = kContentType;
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
      CloseConnection();
      throw;
    }
  }

  asio::awaitable<error_code> Write(const std::string& head, const std::string& body) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    error_code ec;
    Arm();
    if (tls_) {
      co_await asio::async_write(*tls_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    }
    deadline_.Stop();
    co_return ec;
  }

  asio::awaitable<void> ReadResponse(utHttpResponseReader& reader) {
    if (place_.empty()) throw std::runtime_error(kClosedByServer);
    if (tls_) {
      co_await ReadInto(*tls_, reader);
    } else {
      co_await ReadInto(socket_, reader);
    }
  }

  // Read one response into reader (buffered bytes first). Its head must be complete within
  // one TimeOut; then each TimeOut must bring at least 1,024 bytes.
  template <class Stream>
  asio::awaitable<void> ReadInto(Stream& stream, utHttpResponseReader& reader) {
    if (!buffer_.empty()) buffer_.erase(0, reader.Put(buffer_));
    bool inBody = reader.Status >= 200;
    size_t windowGot = 0;
    Arm();
    while (!reader.Done()) {
      const size_t old = buffer_.size();
      buffer_.resize(old + kReadChunk);
      error_code ec;
      size_t n = co_await stream.async_read_some(asio::buffer(buffer_.data() + old, kReadChunk),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      buffer_.resize(old + n);
      if (n > 0) {
        buffer_.erase(0, reader.Put(buffer_));
        if (!inBody && reader.Status >= 200) {
          inBody = true;
          windowGot = 0;
          Arm();
        } else if (inBody && (windowGot += n) >= kBodyRate) {
          windowGot = 0;
          Arm();
        }
      }
      if (!ec) continue;
      // The end of the stream, or a reset, ends a body read until the close.
      const bool ended = ec == asio::error::eof || ec == asio::error::connection_reset ||
                         ec == ssl::error::stream_truncated;
      if (!ended || reader.Done() || canceled_ || deadline_.Expired()) Fail(ec);
      deadline_.Stop();
      reader.PutEof();
      CloseConnection();
      if (!reader.Done()) throw std::runtime_error(kClosedByServer);
      co_return;
    }
    deadline_.Stop();
  }

  asio::awaitable<void> Connect(const utHttpUrl& url, const std::string& place) {
    CloseConnection();
    // No operation is pending now, so the old TLS layer can go.
    tls_.reset();
    tlsContext_.reset();
    const bool proxy = !proxyHost_.empty();
    co_await ConnectTcp(proxy ? proxyHost_ : url.Host, proxy ? proxyPort_ : url.Port);
    if (url.Https) {
      if (proxy) co_await ProxyConnect(url);
      co_await Handshake(url);
    }
    place_ = place;
  }

  asio::awaitable<void> ConnectTcp(const std::string& host, const std::string& port) {
    error_code ec;
    tcp::resolver::results_type endpoints;
    asio::ip::address address = asio::ip::make_address(host, ec);
    std::optional<int32_t> number = TryStrToInt(port);
    if (!ec && number && *number >= 0 && *number <= 65535 &&
        port.find_first_not_of("0123456789") == std::string::npos) {
      endpoints = tcp::resolver::results_type::create(
          tcp::endpoint(address, static_cast<uint16_t>(*number)), host, port);
    } else {
      resolver_.emplace(executor_);
      Arm();
      endpoints = co_await resolver_->async_resolve(host, port,
                                                    asio::redirect_error(asio::use_awaitable, ec));
      deadline_.Stop();
      resolver_.reset();
      if (ec) Fail(ec);
    }
    Arm();
    co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    deadline_.Stop();
    if (ec) Fail(ec);
    socket_.set_option(tcp::no_delay(true), ec);
  }

  // Open a CONNECT tunnel through the proxy to the URL's host and port.
  asio::awaitable<void> ProxyConnect(const utHttpUrl& url) {
    const std::string request = WriteConnectRequest(url, proxyUser_, proxyPass_, kUserAgent);
    error_code ec;
    Arm();
    co_await asio::async_write(socket_, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    deadline_.Stop();
    if (ec) Fail(ec);
    utHttpResponseReader reader;
    reader.SkipBody();
    co_await ReadInto(socket_, reader);
    if (reader.Status < 200 || reader.Status >= 300) {
      CloseConnection();
      throw std::runtime_error("Proxy CONNECT refused: " + std::to_string(reader.Status) + " " +
                               reader.Reason);
    }
    if (!buffer_.empty()) {
      CloseConnection();
      throw std::runtime_error("Proxy sent data before the TLS handshake");
    }
  }

  asio::awaitable<void> Handshake(const utHttpUrl& url) {
    tlsContext_ = SharedTlsContext();
    tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket_), *tlsContext_);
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

  // Whether the idle connection was closed by the peer or holds stray bytes, in the socket
  // or already inside the TLS layer.
  bool Stale() {
    if (!Lowest().is_open() || !buffer_.empty()) return true;
    if (tls_ && TlsHoldsBytes(tls_->native_handle())) return true;
    pollfd p{Lowest().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  void CloseConnection() {
    error_code ignored;
    if (resolver_) resolver_->cancel();
    Lowest().close(ignored);
    place_.clear();
    buffer_.clear();
  }

  void Arm() {
    deadline_.Start(timeout_, [this] { CloseConnection(); });
  }

  // Raise the transport failure's text ("Connection timed out" when the deadline closed the
  // connection, "Operation canceled" after Cancel).
  [[noreturn]] void Fail(const error_code& ec) {
    deadline_.Stop();
    if (canceled_) throw std::runtime_error("Operation canceled");
    if (deadline_.Expired())
      throw std::runtime_error(TransportErrorText(asio::error::timed_out, 0));
    long verify = tls_ ? SSL_get_verify_result(tls_->native_handle()) : X509_V_OK;
    throw std::runtime_error(TransportErrorText(ec, verify));
  }

  // The answer frame of a complete response, or the failure's text.
  std::unique_ptr<mxMessage> AnswerOf(const utHttpResponseReader& reader) const {
    if (reader.Status < 200 || reader.Status >= 300)
      throw std::runtime_error(DecodeURL(reader.Reason));
    const std::string& body = reader.Body;
    if (body.size() < kFrameHeaderSize) throw std::runtime_error(kStreamReadError);
    utFrameReader frame(kInvalidFrame, maxFrame_);
    frame.Put(body);
    if (frame.GetState() == utFrameReader::State::Error) frame.Rethrow();
    if (frame.GetState() != utFrameReader::State::Done) throw std::runtime_error(kStreamReadError);
    return frame.TakeMessage();
  }

  asio::any_io_executor executor_;
  tcp::socket socket_;
  std::shared_ptr<ssl::context> tlsContext_;
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::resolver> resolver_;
  Deadline deadline_;
  std::string place_;  // where the open connection goes; empty when closed
  bool throughProxy_ = false;
  bool canceled_ = false;
  std::string buffer_;  // bytes read and not yet parsed
  utHttpCookieJar cookies_;

  std::string url_, proxyHost_, proxyPort_, proxyUser_, proxyPass_, userName_, password_;
  std::string protocol_ = "1.0";
  std::vector<std::string> headers_;
  int32_t timeout_ = -1;
  uint32_t maxFrame_ = 0;
};

}  // namespace

std::unique_ptr<AsyncLink> MakeAsyncHttpLink(const asio::any_io_executor& executor) {
  return std::make_unique<AsyncHttpLink>(executor);
}

}  // namespace ovnet::detail
