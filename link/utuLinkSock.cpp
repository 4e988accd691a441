#include "utuLinkSock.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "utuDeadline.h"
#include "utuFrame.h"
#include "utuResolve.h"
#include "utuSocketError.h"
#include "utuSysUtils.h"

namespace ovnet {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr char kDefaultPort[] = "5345";
constexpr size_t kReadChunk = 16 * 1024;

struct WinSockError {
  int Number;
  const char* Description;
};

// errno values and the Windows socket error each stands for.
WinSockError FromErrno(int e) {
  switch (e) {
    case EINTR:
      return {10004, "Interrupted system call"};
    case EBADF:
    case ENOTSOCK:
      return {10038, "Socket operation on non-socket"};
    case EACCES:
    case EPERM:
      return {10013, "Permission denied"};
    case EFAULT:
      return {10014, "Bad address"};
    case EINVAL:
      return {10022, "Invalid argument"};
    case EMFILE:
    case ENFILE:
      return {10024, "Too many open files"};
    case EWOULDBLOCK:
      return {10035, "Operation would block"};
    case EINPROGRESS:
      return {10036, "Operation now in progress"};
    case EALREADY:
      return {10037, "Operation already in progress"};
    case EDESTADDRREQ:
      return {10039, "Destination address required"};
    case EMSGSIZE:
      return {10040, "Message too long"};
    case EPROTOTYPE:
      return {10041, "Protocol wrong type for socket"};
    case ENOPROTOOPT:
      return {10042, "Protocol not available"};
    case EPROTONOSUPPORT:
      return {10043, "Protocol not supported"};
    case ESOCKTNOSUPPORT:
      return {10044, "Socket type not supported"};
    case EOPNOTSUPP:
      return {10045, "Operation not supported on socket"};
    case EPFNOSUPPORT:
      return {10046, "Protocol family not supported"};
    case EAFNOSUPPORT:
      return {10047, "Address family not supported by protocol family"};
    case EADDRINUSE:
      return {10048, "Address already in use"};
    case EADDRNOTAVAIL:
      return {10049, "Can't assign requested address"};
    case ENETDOWN:
      return {10050, "Network is down"};
    case ENETUNREACH:
      return {10051, "Network is unreachable"};
    case ENETRESET:
      return {10052, "Network dropped connection on reset"};
    case ECONNABORTED:
      return {10053, "Software caused connection abort"};
    case ECONNRESET:
    case EPIPE:
      return {10054, "Connection reset by peer"};
    case ENOBUFS:
    case ENOMEM:
      return {10055, "No buffer space available"};
    case EISCONN:
      return {10056, "Socket is already connected"};
    case ENOTCONN:
      return {10057, "Socket is not connected"};
    case ESHUTDOWN:
      return {10058, "Can't send after socket shutdown"};
    case ETIMEDOUT:
      return {10060, "Connection timed out"};
    case ECONNREFUSED:
      return {10061, "Connection refused"};
    case ELOOP:
      return {10062, "Too many levels of symbolic links"};
    case ENAMETOOLONG:
      return {10063, "File name too long"};
    case EHOSTDOWN:
      return {10064, "Host is down"};
    case EHOSTUNREACH:
      return {10065, "No route to host"};
    default:
      return {0, nullptr};
  }
}

[[noreturn]] void RaiseSocketError(int number, const std::string& description) {
  throw std::runtime_error("Synapse TCP/IP Socket error " + std::to_string(number) + ": " +
                           description);
}

[[noreturn]] void RaiseSocketError(const WinSockError& e) {
  RaiseSocketError(e.Number, e.Description);
}

const WinSockError kReset{10054, "Connection reset by peer"};
const WinSockError kTimedOut{10060, "Connection timed out"};
const WinSockError kNotSocket{10038, "Socket operation on non-socket"};
const WinSockError kHostNotFound{11001, "Host not found"};

// An Asio error as the socket error; the end of the stream counts as a reset, because a
// frame was still awaited.
[[noreturn]] void RaiseSocketError(const error_code& ec) {
  if (ec == asio::error::eof) RaiseSocketError(kReset);
  // Every failed resolution is "Host not found", also a temporary one: a machine without a
  // name server answers that way for any name.
  if (ec.category() == asio::error::get_netdb_category()) RaiseSocketError(kHostNotFound);
  if (ec.category() == asio::error::get_addrinfo_category()) {
    if (ec == asio::error::service_not_found) RaiseSocketError(10109, "Class type not found");
    RaiseSocketError(kHostNotFound);
  }
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    WinSockError e = FromErrno(ec.value());
    if (e.Number != 0) RaiseSocketError(e);
  }
  RaiseSocketError(ec.value(), ec.message());
}

// Dotted text of an address; an IPv4 peer reached over IPv6 is shown as IPv4.
std::string TextOf(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

struct utLinkSock::Impl {
  asio::io_context Io;
  tcp::socket Socket{Io};
  tcp::acceptor Acceptor{Io};
  // Handle for Interrupt, which may run on another thread; -1 when nothing is open.
  std::atomic<int> Handle{-1};
  utLinkTiming Timing;
  // Taken when the connection is made: a peer that resets the connection right after its
  // answer still leaves its address on that answer.
  std::string PeerAddress;
  bool EndedBetweenFrames = false;

  // When the last request's write ended: a response's time starts no earlier.
  utResponseDeadline::Clock::time_point WriteEnd;

  void CheckOpen() const {
    if (!Socket.is_open()) RaiseSocketError(kNotSocket);
  }

  // Wait at most ms (-1: no limit) until the socket is ready for events; 10060 when the
  // time runs out. With a limit the socket does not block, so every call waits here.
  void Wait(short events, int32_t ms) {
    if (ms < 0) return;
    pollfd p{Socket.native_handle(), events, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) RaiseSocketError(kTimedOut);
  }

  // Read what is there (at most size bytes), waiting at most ms for the first.
  size_t ReadSome(char* data, size_t size, int32_t ms, error_code& ec) {
    for (;;) {
      Wait(POLLIN, ms);
      const size_t got = Socket.read_some(asio::buffer(data, size), ec);
      if (ec != asio::error::would_block) return got;
    }
  }

  // Write all bytes, each wait for room bounded by ms.
  void WriteAll(std::string_view bytes, int32_t ms) {
    while (!bytes.empty()) {
      Wait(POLLOUT, ms);
      error_code ec;
      const size_t sent = Socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec == asio::error::would_block) continue;
      if (ec) RaiseSocketError(ec);
      bytes.remove_prefix(sent);
    }
  }

  // Connect to the first endpoint that answers, within ms (-1: no limit).
  void Connect(const tcp::resolver::results_type& endpoints, int32_t ms) {
    error_code ec;
    if (ms < 0) {
      asio::connect(Socket, endpoints, ec);
      if (ec) RaiseSocketError(ec);
      return;
    }
    bool done = false;
    asio::async_connect(Socket, endpoints, [&](const error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    Io.restart();
    Io.run_for(std::chrono::milliseconds(ms));
    if (!done) {
      // Closing ends the attempt; its handler runs before the error is raised.
      error_code ignored;
      Socket.close(ignored);
      Io.restart();
      Io.run();
      RaiseSocketError(kTimedOut);
    }
    if (ec) RaiseSocketError(ec);
    Socket.non_blocking(true, ec);
  }
  void Connected() {
    error_code ec;
    Socket.set_option(tcp::no_delay(true), ec);
    Handle = Socket.native_handle();
    tcp::endpoint peer = Socket.remote_endpoint(ec);
    PeerAddress = ec ? std::string() : TextOf(peer.address());
  }
};

utLinkSock::utLinkSock() : impl_(std::make_unique<Impl>()) {}

utLinkSock::~utLinkSock() {
  Close();
}

std::unique_ptr<utLinkBasic> utLinkSock::Create() {
  return std::make_unique<utLinkSock>();
}

std::unique_ptr<utLinkSock> utLinkSock::CreateServer(int32_t port) {
  return CreateServer("0.0.0.0", port);
}

std::unique_ptr<utLinkSock> utLinkSock::CreateServer(std::string_view address, int32_t port) {
  auto link = std::make_unique<utLinkSock>();
  tcp::acceptor& acceptor = link->impl_->Acceptor;
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(address), ec);
  if (ec) RaiseSocketError(ec);
  if (port < 0 || port > 65535) RaiseSocketError(FromErrno(EINVAL));
  tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (ec) RaiseSocketError(ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) RaiseSocketError(ec);
  acceptor.set_option(asio::socket_base::linger(true, 0), ec);
  if (ec) RaiseSocketError(ec);
  acceptor.bind(endpoint, ec);
  if (ec) RaiseSocketError(ec);
  link->impl_->Handle = acceptor.native_handle();
  link->Listen();
  return link;
}

void utLinkSock::Listen() {
  if (!impl_->Acceptor.is_open()) RaiseSocketError(kNotSocket);
  error_code ec;
  impl_->Acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) RaiseSocketError(ec);
}

std::unique_ptr<utLinkBasic> utLinkSock::Accept() {
  if (!impl_->Acceptor.is_open()) return nullptr;
  auto link = std::make_unique<utLinkSock>();
  error_code ec;
  impl_->Acceptor.accept(link->impl_->Socket, ec);
  if (ec || !link->impl_->Socket.is_open()) return nullptr;
  link->impl_->Connected();
  return link;
}

void utLinkSock::Close() {
  impl_->Handle = -1;
  impl_->PeerAddress.clear();
  error_code ignored;
  if (impl_->Socket.is_open()) {
    impl_->Socket.shutdown(tcp::socket::shutdown_send, ignored);
    impl_->Socket.close(ignored);
  }
  if (impl_->Acceptor.is_open()) impl_->Acceptor.close(ignored);
}

void utLinkSock::Interrupt() {
  int handle = impl_->Handle.load();
  if (handle >= 0) ::shutdown(handle, SHUT_RDWR);
}

int32_t utLinkSock::Send(const mxMessage& message) {
  std::string frame = WriteFrame(message);
  impl_->CheckOpen();
  impl_->Timing = {};
  impl_->WriteAll(frame, Timeout);
  impl_->WriteEnd = utResponseDeadline::Clock::now();
  return static_cast<int32_t>(frame.size());
}

int32_t utLinkSock::Receive(std::unique_ptr<mxMessage>& message) {
  message.reset();
  impl_->EndedBetweenFrames = false;
  impl_->CheckOpen();
  utFrameReader reader("TCP Stream: Mensagem Invalida.", MaxFrameSize);
  using Clock = utResponseDeadline::Clock;
  utResponseDeadline deadline(Timeout, std::max(Clock::now(), impl_->WriteEnd));
  // Reads take no more than the frame needs: the next frame stays in the socket.
  char chunk[kReadChunk];
  while (reader.GetState() == utFrameReader::State::NeedMore) {
    error_code ec;
    const size_t got = impl_->ReadSome(chunk, std::min(sizeof chunk, reader.Needed()),
                                       deadline.WaitMs(Clock::now()), ec);
    if (ec) {
      impl_->EndedBetweenFrames = ec == asio::error::eof && reader.Taken() == 0;
      RaiseSocketError(ec);
    }
    const bool inBody = reader.HeaderDone();
    reader.Put(std::string_view(chunk, got));
    if (inBody) {
      deadline.BodyArrived(got, Clock::now());
    } else if (reader.HeaderDone()) {
      deadline.HeadDone(Clock::now(), reader.Needed());
    }
  }
  if (reader.GetState() == utFrameReader::State::Error) reader.Rethrow();
  message = reader.TakeMessage();
  message->Peer = GetPeerAddress();
  return reader.Total();
}

void utLinkSock::Open(std::string_view connectionString) {
  std::string server;
  if (!GetConnectionParam(connectionString, "ServerName", server, false)) {
    throw std::runtime_error("Server name not specified.");
  }
  std::string port;
  if (!GetConnectionParam(connectionString, "PortNumber", port, false)) port = kDefaultPort;
  ReadLimits(connectionString);

  Close();
  if (server.empty()) RaiseSocketError(kHostNotFound);
  error_code ec;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  tcp::resolver::results_type endpoints = detail::ResolveWithin(server, port, Timeout, ec);
  if (ec) RaiseSocketError(ec);
  const Clock::time_point resolved = Clock::now();
  impl_->Connect(endpoints, Timeout);
  impl_->Connected();
  impl_->Timing = {};
  impl_->Timing.Resolve = std::chrono::duration<double>(resolved - start).count();
  impl_->Timing.Connect = std::chrono::duration<double>(Clock::now() - resolved).count();
}

utLinkTiming utLinkSock::LastTiming() const {
  return impl_->Timing;
}

std::string utLinkSock::GetProviderName() const {
  return "tcp/ip";
}

bool utLinkSock::EndedBetweenFrames() const {
  return impl_->EndedBetweenFrames;
}

int32_t utLinkSock::GetServerTag() const {
  return ServerTag;
}

std::string utLinkSock::GetPeerAddress() const {
  return impl_->PeerAddress;
}

int32_t utLinkSock::LocalPort() const {
  error_code ec;
  if (impl_->Acceptor.is_open()) {
    tcp::endpoint local = impl_->Acceptor.local_endpoint(ec);
    return ec ? 0 : local.port();
  }
  if (impl_->Socket.is_open()) {
    tcp::endpoint local = impl_->Socket.local_endpoint(ec);
    return ec ? 0 : local.port();
  }
  return 0;
}

}  // namespace ovnet

namespace ovnet::detail {

void RaiseSocketError(const boost::system::error_code& ec) {
  ovnet::RaiseSocketError(ec);
}

}  // namespace ovnet::detail
