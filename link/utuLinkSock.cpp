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

#include "utuFrame.h"
#include "utuResolve.h"
#include "utuSocketError.h"
#include "utuSysUtils.h"
#include "utuTrace.h"

namespace ovnet {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr size_t kReadChunk = 16 * 1024;

using detail::RaiseSocketError;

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
  std::string PeerText;  // "address:port", for the frame trace
  bool EndedBetweenFrames = false;
  // A framing error closed the connection: the stream could not be trusted any more.
  bool Dropped = false;

  // When the last request's write ended: a response's time starts no earlier.
  utFrameReceiver::Clock::time_point WriteEnd;

  void CheckOpen() const {
    if (Socket.is_open()) return;
    RaiseSocketError(Dropped ? asio::error::not_connected : asio::error::not_socket);
  }

  // Close after a framing error; the next exchange raises "not connected".
  void Drop() {
    Handle = -1;
    PeerAddress.clear();
    error_code ignored;
    Socket.close(ignored);
    Dropped = true;
  }

  // Wait at most ms (-1: no limit) until the socket is ready for events; 10060 when the
  // time runs out. With a limit the socket does not block, so every call waits here; a
  // socket left non-blocking by an earlier limit waits here without one, instead of
  // spinning on its reads.
  void Wait(short events, int32_t ms) {
    if (ms < 0 && !Socket.non_blocking()) return;
    if (ms >= 0 && !Socket.non_blocking()) {
      error_code ec;
      Socket.non_blocking(true, ec);
      if (ec) RaiseSocketError(ec);
    }
    pollfd p{Socket.native_handle(), events, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) RaiseSocketError(asio::error::timed_out);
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
      RaiseSocketError(asio::error::timed_out);
    }
    if (ec) RaiseSocketError(ec);
    Socket.non_blocking(true, ec);
  }
  void Connected() {
    error_code ec;
    Socket.set_option(tcp::no_delay(true), ec);
    Handle = Socket.native_handle();
    Dropped = false;
    tcp::endpoint peer = Socket.remote_endpoint(ec);
    PeerAddress = ec ? std::string() : detail::AddressText(peer.address());
    PeerText = ec ? std::string() : detail::EndpointText(peer);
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
  if (port < 0 || port > 65535) RaiseSocketError(asio::error::invalid_argument);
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
  if (!impl_->Acceptor.is_open()) RaiseSocketError(asio::error::not_socket);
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
  impl_->Dropped = false;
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
  impl_->WriteEnd = utFrameReceiver::Clock::now();
  if (detail::TraceEnabled())
    detail::TraceFrame(detail::TraceDirection::Sent, impl_->PeerText, frame);
  return static_cast<int32_t>(frame.size());
}

int32_t utLinkSock::Receive(std::unique_ptr<mxMessage>& message) {
  message.reset();
  impl_->EndedBetweenFrames = false;
  impl_->CheckOpen();
  using Clock = utFrameReceiver::Clock;
  const bool trace = detail::TraceEnabled();
  utFrameReceiver receiver(MaxFrameSize, Timeout, std::max(Clock::now(), impl_->WriteEnd), trace);
  // Reads take no more than the frame needs: the next frame stays in the socket.
  char chunk[kReadChunk];
  while (receiver.NeedMore()) {
    error_code ec;
    const size_t got = impl_->ReadSome(chunk, std::min(sizeof chunk, receiver.Needed()),
                                       receiver.WaitMs(Clock::now()), ec);
    if (ec) {
      impl_->EndedBetweenFrames = ec == asio::error::eof && receiver.Taken() == 0;
      RaiseSocketError(ec);
    }
    receiver.Put(std::string_view(chunk, got), Clock::now());
  }
  if (trace && receiver.WholeFrame())
    detail::TraceFrame(detail::TraceDirection::Received, impl_->PeerText, receiver.Bytes());
  if (!receiver.WholeFrame()) impl_->Drop();
  message = receiver.Finish(impl_->PeerAddress);
  return receiver.Total();
}

void utLinkSock::Open(std::string_view connectionString) {
  const detail::TcpTarget target = detail::ReadTcpTarget(connectionString);
  ReadLimits(connectionString);

  Close();
  error_code ec;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  tcp::resolver::results_type endpoints =
      detail::ResolveWithin(target.Host, target.Port, Timeout, ec);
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
