/*
 * Carries each request frame in an HTTP POST and takes the answer frame from that POST's response.
 * Clients are lent from a pool: AcquireClient takes an idle one or makes one, Post sends with it,
 * and ReturnIdle or Discard ends the loan. Send parks a client whose answer is due until Receive
 * picks it up, while Execute keeps its client to itself. Lock guards the pool, the parked clients,
 * the count, the in-flight list and the last timing. Open writes the settings without it, so it
 * must not overlap an exchange.
 */
#include "utuLinkHTTP.h"

#include <functional>
#include <stdexcept>

#include "utuFrame.h"
#include "utuHttpDetailClient.h"
#include "utuHttpDetailExchange.h"
#include "utuTrace.h"

namespace ovnet {

namespace {

[[noreturn]] void ServerModeNotSupported() {
  throw std::runtime_error("Server mode not supported.");
}

}  // namespace

#ifdef OVNET_LINK_HTTP_TEST_HOOKS
// Tests only: runs while a client is handed back, before the destructor is woken.
namespace detail {
std::function<void()> gHandBackHook;
}
#define OVNET_HAND_BACK_HOOK() \
  if (detail::gHandBackHook) detail::gHandBackHook()
#else
#define OVNET_HAND_BACK_HOOK() ((void)0)
#endif

acHttp::acHttp() : Client(std::make_unique<detail::utHttpClient>()) {}

acHttp::~acHttp() = default;

utLinkHTTP::utLinkHTTP() = default;

utLinkHTTP::~utLinkHTTP() {
  // Waits until no client is parked and each counted one is idle. A parked client leaves only
  // through Receive, so a link with an answer still due keeps waiting here.
  std::unique_lock lock(Lock);
  Returned.wait(
      lock, [this] { return PendingClients.Count() == 0 && IdleClients.Count() == ClientCount; });
}

std::unique_ptr<utLinkBasic> utLinkHTTP::Create() {
  return std::make_unique<utLinkHTTP>();
}

std::unique_ptr<utLinkHTTP> utLinkHTTP::CreateServer(int32_t) {
  ServerModeNotSupported();
}

std::unique_ptr<utLinkHTTP> utLinkHTTP::CreateServer(std::string_view, int32_t) {
  ServerModeNotSupported();
}

void utLinkHTTP::Listen() {
  ServerModeNotSupported();
}

std::unique_ptr<utLinkBasic> utLinkHTTP::Accept() {
  ServerModeNotSupported();
}

int32_t utLinkHTTP::GetServerTag() const {
  ServerModeNotSupported();
}

void utLinkHTTP::Close() {}

std::string utLinkHTTP::GetProviderName() const {
  return "http";
}

std::string utLinkHTTP::GetPeerAddress() const {
  return {};
}

int32_t utLinkHTTP::GetClientCount() const {
  std::lock_guard lock(Lock);
  return ClientCount;
}

int32_t utLinkHTTP::GetIdleCount() const {
  std::lock_guard lock(Lock);
  return IdleClients.Count();
}

void utLinkHTTP::Open(std::string_view connectionString) {
  // The settings are read into a local first, so an exception from the reader leaves the link's
  // earlier ones whole.
  detail::utTunnelSettings s = detail::ReadTunnelSettings(connectionString);
  TunnelURL = std::move(s.TunnelURL);
  SystemCode = std::move(s.SystemCode);
  ServerName = std::move(s.ServerName);
  PortNumber = std::move(s.PortNumber);
  Timeout = s.Timeout;
  MaxFrameSize = s.MaxFrameSize;
  ProxyHost = std::move(s.ProxyHost);
  ProxyPort = std::move(s.ProxyPort);
  ProxyUser = std::move(s.ProxyUser);
  ProxyPass = std::move(s.ProxyPass);
  TunnelUserName = std::move(s.TunnelUserName);
  TunnelPassword = std::move(s.TunnelPassword);
  ProtocolVersion = std::move(s.ProtocolVersion);
  CAFile = std::move(s.CAFile);
  CertFile = std::move(s.CertFile);
  KeyFile = std::move(s.KeyFile);
}

std::unique_ptr<acHttp> utLinkHTTP::AcquireClient() {
  std::unique_ptr<acHttp> client;
  {
    std::lock_guard lock(Lock);
    if (IdleClients.Count() > 0) {
      client.reset(static_cast<acHttp*>(IdleClients.Pop()));
      inFlight_.push_back(client.get());
    } else {
      // Counted before the client exists, so the destructor already waits for this thread. If
      // making it fails, Discard takes the count back: 2 becomes 3 here, then 2 again.
      ++ClientCount;
    }
  }
  if (!client) {
    try {
      client = std::make_unique<acHttp>();
      std::lock_guard lock(Lock);
      inFlight_.push_back(client.get());
    } catch (...) {
      Discard(std::move(client));
      throw;
    }
  }
  // Settings are copied on each loan, so an idle client from before a later Open follows the new
  // ones. Without a proxy host or a tunnel user, the values that depend on them are blanked.
  detail::utHttpClient& http = *client->Client;
  http.ProxyHost = ProxyHost;
  http.ProxyPort = ProxyHost.empty() ? std::string() : ProxyPort;
  http.ProxyUser = ProxyHost.empty() ? std::string() : ProxyUser;
  http.ProxyPass = ProxyHost.empty() ? std::string() : ProxyPass;
  http.UserName = TunnelUserName;
  http.Password = TunnelUserName.empty() ? std::string() : TunnelPassword;
  http.Protocol = ProtocolVersion;
  http.Timeout = Timeout;
  http.MaxFrameSize = MaxFrameSize;
  http.UserAgent = detail::kTunnelUserAgent;
  http.CAFile = CAFile;
  http.CertFile = CertFile;
  http.KeyFile = KeyFile;
  return client;
}

void utLinkHTTP::ReturnIdle(std::unique_ptr<acHttp> client) {
  // Reset comes first, while this thread still owns the client; once it is handed back, another
  // thread may take it.
  client->Client->Reset();
  HandBack(std::move(client));
}

void utLinkHTTP::Discard(std::unique_ptr<acHttp> client) {
  if (client) {
    // Out of Interrupt's reach before it is freed.
    std::lock_guard lock(Lock);
    std::erase(inFlight_, client.get());
  }
  // Freed outside the lock, so other threads are not held up, yet before the count drops, so the
  // destructor cannot finish ahead of it.
  client.reset();
  HandBack(nullptr);
}

void utLinkHTTP::HandBack(std::unique_ptr<acHttp> idle) {
  // Notified under the lock: once it is released this thread no longer touches the link,
  // so a destructor that sees every client back cannot free the link under a notify.
  std::lock_guard lock(Lock);
  // An idle client stays in ClientCount, a discarded one leaves it. With 3 counted and 2 idle, a
  // return makes it 3 of 3 and a discard 2 of 2; either satisfies the destructor's idle test.
  if (idle) {
    std::erase(inFlight_, idle.get());
    IdleClients.Push(idle.release());
  } else {
    --ClientCount;
  }
  OVNET_HAND_BACK_HOOK();
  Returned.notify_all();
}

std::unique_ptr<acHttp> utLinkHTTP::Post(std::string frame, const mxMessage& message) {
  std::unique_ptr<acHttp> client = AcquireClient();
  // Kept with the client because the response may be read in a later call, where an error answer
  // still has to carry this request's sequence and extra.
  client->RequestSequence = message.Sequence;
  client->RequestExtra = message.Extra;
  try {
    detail::utHttpClient& http = *client->Client;
    http.Document = std::move(frame);
    http.MimeType = detail::kTunnelContentType;
    http.Headers = detail::TunnelHeaders(SystemCode, ServerName, PortNumber);
    const bool sent = http.SendRequest("POST", TunnelURL);
    {
      std::lock_guard lock(Lock);
      // Stored before the result is checked, so a failed send leaves its timing too.
      lastTiming_ = http.Timing;
    }
    if (!sent) throw std::runtime_error(http.LastError);
    if (detail::TraceEnabled())
      detail::TraceFrame(detail::TraceDirection::Sent, detail::TunnelPeer(TunnelURL),
                         http.Document);
  } catch (...) {
    Discard(std::move(client));
    throw;
  }
  return client;
}

int32_t utLinkHTTP::Send(const mxMessage& message) {
  std::string frame = WriteFrame(message);
  // Length and letter are taken now, because the frame is moved into Post.
  const auto length = static_cast<int32_t>(frame.size());
  const char letter = frame[2];

  std::unique_ptr<acHttp> client = Post(std::move(frame), message);
  if (letter == 'R') {
    // Released under the lock too, so the destructor cannot pass before it is done.
    std::lock_guard lock(Lock);
    // Pushed before the signal is released, so a Receive that gets past the signal finds a client
    // to pop. The parked client stays in inFlight_, within Interrupt's reach.
    PendingClients.Push(client.release());
    PendingSignal.release();
  } else {
    // No answer frame is expected; whatever comes back is read and dropped.
    client->Client->ReadResponse();
    ReturnIdle(std::move(client));
  }
  return length;
}

std::unique_ptr<mxMessage> utLinkHTTP::Execute(const mxMessage& request) {
  // The client never enters the pending queue: its response is this request's answer.
  std::unique_ptr<acHttp> client = Post(WriteFrame(request), request);
  std::unique_ptr<mxMessage> answer;
  ReadAnswer(std::move(client), answer);
  return answer;
}

int32_t utLinkHTTP::Receive(std::unique_ptr<mxMessage>& message) {
  message.reset();
  // Blocks until a Send has parked a client; Timeout does not bound this wait.
  PendingSignal.acquire();
  std::unique_ptr<acHttp> client;
  {
    std::lock_guard lock(Lock);
    client.reset(static_cast<acHttp*>(PendingClients.Pop()));
  }
  return ReadAnswer(std::move(client), message);
}

int32_t utLinkHTTP::ReadAnswer(std::unique_ptr<acHttp> client,
                               std::unique_ptr<mxMessage>& message) {
  message.reset();
  int32_t result = 0;
  detail::utHttpClient& http = *client->Client;
  try {
    if (!http.ReadResponse()) throw std::runtime_error(http.LastError);
    message = detail::TunnelAnswer(http.ResultCode, http.ResultString, http.Document, MaxFrameSize,
                                   result);
    if (detail::TraceEnabled())
      detail::TraceFrame(detail::TraceDirection::Received, detail::TunnelPeer(TunnelURL),
                         http.Document);
  } catch (const std::exception& e) {
    // A failed read becomes an error answer instead of an exception, unlike a failed send. The
    // connection is closed first, since what is left of this response could be taken for the next
    // request's answer; the client itself goes back to the pool.
    http.CloseConnection();
    message = detail::TunnelErrorAnswer(client->RequestSequence, client->RequestExtra, e.what());
  }
  message->Peer = GetPeerAddress();
  ReturnIdle(std::move(client));
  return result;
}

void utLinkHTTP::Interrupt() {
  // The lock keeps these pointers valid: a client is taken off the list under it before being
  // freed or made idle.
  std::lock_guard lock(Lock);
  for (acHttp* client : inFlight_) client->Client->Interrupt();
}

utLinkTiming utLinkHTTP::LastTiming() const {
  // Threads sharing the link share one timing, that of whichever Post stored last.
  std::lock_guard lock(Lock);
  return lastTiming_;
}

}  // namespace ovnet
