// The tunnel's HTTP client on Asio and OpenSSL. Every network step is an asynchronous
// operation run on the client's own io_context with a deadline: when the deadline passes
// the connection is closed, which ends the operation, so Timeout holds for connecting, the
// TLS handshake and each write; a response (and a proxy's CONNECT answer) is read by the
// tunnel's response receiver, so a peer that trickles or talks on cannot hold it.

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "acuStrings.h"
#include "utuDeadline.h"
#include "utuHttpDetailClient.h"
#include "utuHttpDetailReceiver.h"
#include "utuHttpDetailRequest.h"
#include "utuHttpDetailTls.h"
#include "utuResolve.h"

namespace ovnet::detail {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr char kDefaultMimeType[] = "text/html";
constexpr size_t kReadChunk = 16 * 1024;

using Url = utHttpUrl;

// The failure of one step, as the text users see.
struct StepError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

struct utHttpClient::Impl {
  explicit Impl(utHttpClient& owner) : Owner(owner) {}

  utHttpClient& Owner;
  asio::io_context Io;
  tcp::socket Socket{Io};
  // The connected socket for Interrupt, which may come from another thread; -1 when none.
  // Closed under HandleLock, so Interrupt never reaches a descriptor reused meanwhile.
  std::mutex HandleLock;
  int Handle = -1;
  std::shared_ptr<ssl::context> TlsContext;
  std::unique_ptr<ssl::stream<tcp::socket>> Tls;
  std::string Place;          // where the open connection goes; empty when closed
  bool ThroughProxy = false;  // plain http through a proxy: proxy form of the request
  std::string Buffer;         // bytes read and not yet parsed
  utResponseDeadline::Clock::time_point WriteEnd;  // of the last request
  utHttpCookieJar Cookies;

  tcp::socket& Lowest() { return Tls ? Tls->next_layer() : Socket; }

  void CloseSocket() {
    std::lock_guard guard(HandleLock);
    Handle = -1;
    error_code ignored;
    Lowest().close(ignored);
  }

  void Close() {
    CloseSocket();
    Tls.reset();
    Socket = tcp::socket(Io);
    Place.clear();
    Buffer.clear();
  }

  // Run the started operation to its end within limitMs (negative: none); on expiry close
  // the connection (ending the operation) and answer timed_out.
  error_code Await(const bool& done, const error_code& result, int32_t limitMs) {
    Io.restart();
    if (limitMs < 0) {
      Io.run();
    } else {
      Io.run_for(std::chrono::milliseconds(limitMs));
      if (!done) {
        CloseSocket();
        Io.restart();
        Io.run();
        return asio::error::timed_out;
      }
    }
    return result;
  }

  [[noreturn]] void Fail(const error_code& ec) {
    long verify = Tls ? SSL_get_verify_result(Tls->native_handle()) : X509_V_OK;
    throw StepError(TransportErrorText(ec, verify));
  }

  // Name resolution within the time limit.
  tcp::resolver::results_type Resolve(const std::string& host, const std::string& port) {
    error_code ec;
    tcp::resolver::results_type endpoints = ResolveWithin(host, port, Owner.Timeout, ec);
    if (ec) Fail(ec);
    return endpoints;
  }

  // Run one step: without a time limit its blocking form (fewer system calls per
  // exchange), otherwise its asynchronous form under the deadline. start gets the
  // completion handler; answers the step's error. limitMs is Timeout unless given.
  template <class Blocking, class Start>
  error_code Step(Blocking blocking, Start start, std::optional<int32_t> limitMs = {}) {
    const int32_t limit = limitMs.value_or(Owner.Timeout);
    error_code result;
    if (limit < 0) {
      blocking(result);
      return result;
    }
    bool done = false;
    start([&](error_code ec) {
      result = ec;
      done = true;
    });
    return Await(done, result, limit);
  }

  static double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  void Connect(const std::string& host, const std::string& port) {
    auto start = std::chrono::steady_clock::now();
    tcp::resolver::results_type endpoints = Resolve(host, port);
    Owner.Timing.Resolve += Since(start);
    start = std::chrono::steady_clock::now();
    error_code ec =
        Step([&](error_code& e) { asio::connect(Socket, endpoints, e); },
             [&](auto handler) {
               asio::async_connect(Socket, endpoints,
                                   [handler](error_code e, const tcp::endpoint&) { handler(e); });
             });
    if (ec) Fail(ec);
    Owner.Timing.Connect += Since(start);
    error_code ignored;
    Socket.set_option(tcp::no_delay(true), ignored);
    std::lock_guard guard(HandleLock);
    Handle = Socket.native_handle();
  }

  template <class Stream>
  void WriteAll(Stream& stream, std::string_view bytes, std::string_view more = {}) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(bytes.data(), bytes.size()),
                                                    asio::buffer(more.data(), more.size())};
    error_code ec =
        Step([&](error_code& e) { asio::write(stream, buffers, e); },
             [&](auto handler) {
               asio::async_write(stream, buffers, [handler](error_code e, size_t) { handler(e); });
             });
    if (ec) Fail(ec);
  }

  template <class Stream>
  size_t ReadSome(Stream& stream, char* data, size_t size, int32_t limitMs, error_code& ec) {
    size_t got = 0;
    ec = Step([&](error_code& e) { got = stream.read_some(asio::buffer(data, size), e); },
              [&](auto handler) {
                stream.async_read_some(asio::buffer(data, size),
                                       [&got, handler](error_code e, size_t n) {
                                         got = n;
                                         handler(e);
                                       });
              },
              limitMs);
    return got;
  }

  // Read one response from the open connection until the receiver has it.
  template <class Stream>
  void ReadInto(Stream& stream, utHttpReceiver& receiver) {
    while (!receiver.Finished()) {
      const int32_t wait = receiver.NextWait(utHttpReceiver::Clock::now());
      if (receiver.Finished()) break;
      if (wait == 0) Fail(asio::error::timed_out);
      error_code ec;
      char chunk[kReadChunk];
      receiver.Received(std::string_view(chunk, ReadSome(stream, chunk, sizeof chunk, wait, ec)));
      if (ec && !receiver.Ended(EndsStream(ec))) Fail(ec);
    }
  }

  template <class F>
  auto WithStream(F f) {
    if (Tls) return f(*Tls);
    return f(Socket);
  }

  // Open a CONNECT tunnel through the proxy to host:port.
  void ProxyConnect(const Url& url) {
    std::string request =
        WriteConnectRequest(url, Owner.ProxyUser, Owner.ProxyPass, Owner.UserAgent);
    WriteAll(Socket, request);
    // The proxy's answer has its own budget of one Timeout.
    utHttpReceiver receiver(Buffer, Owner.Timeout, utHttpReceiver::Clock::now(), 0, true);
    ReadInto(Socket, receiver);
    receiver.CheckProxyAnswer();
  }

  void Handshake(const Url& url) {
    TlsContext = SharedTlsContext({Owner.CAFile, Owner.CertFile, Owner.KeyFile});
    Tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(Socket), *TlsContext);
    Socket = tcp::socket(Io);
    ExpectTlsPeer(Tls->native_handle(), url.Host);
    const auto start = std::chrono::steady_clock::now();
    error_code ec =
        Step([&](error_code& e) { Tls->handshake(ssl::stream_base::client, e); },
             [&](auto handler) { Tls->async_handshake(ssl::stream_base::client, handler); });
    if (ec) Fail(ec);
    Owner.Timing.Tls = Since(start);
    Owner.Timing.CertNotAfter = EarliestNotAfter(Tls->native_handle());
  }

  void Open(const Url& url, const std::string& place) {
    Close();
    Owner.Timing = {};
    bool proxy = !Owner.ProxyHost.empty();
    if (proxy) {
      Connect(Owner.ProxyHost, Owner.ProxyPort);
    } else {
      Connect(url.Host, url.Port);
    }
    if (url.Https) {
      if (proxy) {
        const auto start = std::chrono::steady_clock::now();
        ProxyConnect(url);
        Owner.Timing.Connect += Since(start);
      }
      Handshake(url);
    }
    Place = place;
  }

  bool TlsHoldsBytes() { return Tls && detail::TlsHoldsBytes(Tls->native_handle()); }

  bool Stale() {
    return IdleConnectionStale(Lowest().is_open() ? Lowest().native_handle() : -1,
                               Tls ? Tls->native_handle() : nullptr, Buffer);
  }

  std::string RequestHead(std::string_view method, const Url& url) {
    utHttpRequestHead r;
    r.Method = method;
    r.Url = &url;
    r.ProxyForm = ThroughProxy;
    r.ProxyUser = Owner.ProxyUser;
    r.ProxyPass = Owner.ProxyPass;
    r.UserName = Owner.UserName;
    r.Password = Owner.Password;
    r.Protocol = Owner.Protocol;
    r.UserAgent = Owner.UserAgent;
    r.MimeType = Owner.MimeType;
    r.Cookies = &Cookies;
    r.Headers = &Owner.Headers;
    r.ContentLength = Owner.Document.size();
    return WriteRequestHead(r);
  }

  void Write(const std::string& head) {
    WithStream([&](auto& stream) { WriteAll(stream, head, Owner.Document); });
    WriteEnd = utResponseDeadline::Clock::now();
  }
};

utHttpClient::utHttpClient() : MimeType(kDefaultMimeType), impl_(std::make_unique<Impl>(*this)) {}

utHttpClient::~utHttpClient() {
  impl_->Close();
}

bool utHttpClient::SendRequest(std::string_view method, std::string_view urlText) {
  LastError.clear();
  Timing = {};
  try {
    Url url = ParseHttpUrl(urlText);
    const bool proxy = !ProxyHost.empty();
    impl_->ThroughProxy = proxy && !url.Https;
    const std::string place = ConnectionPlace(url, ProxyHost, ProxyPort, ProxyUser);
    const std::string head = impl_->RequestHead(method, url);

    bool reused = impl_->Place == place && !impl_->Stale();
    if (!reused) impl_->Open(url, place);
    try {
      impl_->Write(head);
    } catch (const StepError&) {
      // A kept-alive connection the server closed meanwhile: one new connection.
      if (!reused) throw;
      impl_->Open(url, place);
      impl_->Write(head);
    }
    return true;
  } catch (const std::exception& e) {
    impl_->Close();
    LastError = e.what();
    return false;
  }
}

bool utHttpClient::ReadResponse() {
  LastError.clear();
  ResultCode = 0;
  ResultString.clear();
  Document.clear();
  try {
    if (impl_->Place.empty()) throw StepError("Connection closed by the server");
    const auto start = std::max(utResponseDeadline::Clock::now(), impl_->WriteEnd);
    utHttpReceiver receiver(impl_->Buffer, Timeout, start, MaxFrameSize);
    impl_->WithStream([&](auto& stream) { impl_->ReadInto(stream, receiver); });
    utHttpResponseReader& reader = receiver.Response;
    ResultCode = reader.Status;
    ResultString = reader.Reason;
    Document = std::move(reader.Body);
    for (const std::string& cookie : reader.SetCookies) impl_->Cookies.Apply(cookie);
    if (!receiver.KeepConnection(Protocol, impl_->ThroughProxy, impl_->TlsHoldsBytes()))
      impl_->Close();
    return true;
  } catch (const std::exception& e) {
    impl_->Close();
    LastError = e.what();
    return false;
  }
}

void utHttpClient::Reset() {
  Headers.clear();
  Document.clear();
  MimeType = kDefaultMimeType;
  // An idle client keeps little: a large answer's room goes back at once.
  if (Document.capacity() + impl_->Buffer.capacity() > kIdleConnectionRoom) {
    std::string().swap(Document);
    if (impl_->Buffer.empty()) std::string().swap(impl_->Buffer);
  }
}

size_t utHttpClient::RetainedCapacity() const {
  return Document.capacity() + impl_->Buffer.capacity();
}

void utHttpClient::CloseConnection() {
  impl_->Close();
}

void utHttpClient::Interrupt() {
  std::lock_guard guard(impl_->HandleLock);
  if (impl_->Handle >= 0) ::shutdown(impl_->Handle, SHUT_RDWR);
}

const utHttpCookieJar& utHttpClient::Cookies() const {
  return impl_->Cookies;
}

}  // namespace ovnet::detail
