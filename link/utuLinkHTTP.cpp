#include "utuLinkHTTP.h"

#include <functional>
#include <stdexcept>

#include "acuStrings.h"
#include "utuFrame.h"
#include "utuHttpClient.h"
#include "utuSysUtils.h"

namespace ovnet {

namespace {

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; Orvane Saguarel)";
constexpr char kContentType[] = "Application/octet-stream";
constexpr char kInvalidFrame[] = "HTTP Stream: Mensagem Inv\xE1lida.";
constexpr char kStreamReadError[] = "Stream read error";
constexpr int32_t kErrorAnswerCode = 18;

[[noreturn]] void ServerModeNotSupported() {
  throw std::runtime_error("Server mode not supported.");
}

// Control characters in a value would reach the request head as extra lines.
void CheckValue(const char* key, std::string_view value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      throw std::runtime_error(std::string("Invalid character in connection parameter ") + key +
                               ".");
  }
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
  auto get = [&](const char* key, std::string& field) {
    field.clear();
    const bool found = GetConnectionParam(connectionString, key, field, false);
    CheckValue(key, field);
    return found;
  };
  if (!get("HTTPTunnelURL", TunnelURL)) throw std::runtime_error("HTTP tunnel URL not specified.");
  get("SystemCode", SystemCode);
  if (!get("ServerName", ServerName) && SystemCode.empty())
    throw std::runtime_error("Server name not specified.");
  if (!get("PortNumber", PortNumber) && SystemCode.empty())
    throw std::runtime_error("Port number not specified.");
  ReadLimits(connectionString);
  ProxyPort.clear();
  ProxyUser.clear();
  ProxyPass.clear();
  if (get("HTTPTunnelProxyHost", ProxyHost)) {
    if (!get("HTTPTunnelProxyPort", ProxyPort))
      throw std::runtime_error("HTTP tunnel proxy port number not specified.");
    get("HTTPTunnelProxyUser", ProxyUser);
    get("HTTPTunnelProxyPass", ProxyPass);
  }
  TunnelPassword.clear();
  if (get("HTTPTunnelUserName", TunnelUserName)) get("HTTPTunnelPassword", TunnelPassword);
  // An empty version would write "HTTP/" on the request line.
  if (!get("HTTPTunnelProtocolVersion", ProtocolVersion) || ProtocolVersion.empty())
    ProtocolVersion = "1.0";
}

std::unique_ptr<acHttp> utLinkHTTP::AcquireClient() {
  std::unique_ptr<acHttp> client;
  {
    std::lock_guard lock(Lock);
    if (IdleClients.Count() > 0) {
      client.reset(static_cast<acHttp*>(IdleClients.Pop()));
    } else {
      ++ClientCount;
    }
  }
  if (!client) {
    try {
      client = std::make_unique<acHttp>();
    } catch (...) {
      Discard(nullptr);
      throw;
    }
  }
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
  http.UserAgent = kUserAgent;
  return client;
}

void utLinkHTTP::ReturnIdle(std::unique_ptr<acHttp> client) {
  client->Client->Reset();
  HandBack(std::move(client));
}

void utLinkHTTP::Discard(std::unique_ptr<acHttp> client) {
  client.reset();
  HandBack(nullptr);
}

void utLinkHTTP::HandBack(std::unique_ptr<acHttp> idle) {
  // Notified under the lock: once it is released this thread no longer touches the link,
  // so a destructor that sees every client back cannot free the link under a notify.
  std::lock_guard lock(Lock);
  if (idle) {
    IdleClients.Push(idle.release());
  } else {
    --ClientCount;
  }
  OVNET_HAND_BACK_HOOK();
  Returned.notify_all();
}

std::unique_ptr<acHttp> utLinkHTTP::Post(std::string frame, const mxMessage& message) {
  std::unique_ptr<acHttp> client = AcquireClient();
  client->RequestSequence = message.Sequence;
  client->RequestExtra = message.Extra;
  try {
    detail::utHttpClient& http = *client->Client;
    http.Document = std::move(frame);
    http.MimeType = kContentType;
    http.Headers.clear();
    if (!SystemCode.empty()) http.Headers.push_back("ovSystemCode: " + SystemCode);
    if (!ServerName.empty()) http.Headers.push_back("ovServer: " + ServerName);
    if (!PortNumber.empty()) http.Headers.push_back("ovPort: " + PortNumber);
    if (!http.SendRequest("POST", TunnelURL)) throw std::runtime_error(http.LastError);
  } catch (...) {
    Discard(std::move(client));
    throw;
  }
  return client;
}

int32_t utLinkHTTP::Send(const mxMessage& message) {
  std::string frame = WriteFrame(message);
  const auto length = static_cast<int32_t>(frame.size());
  const char letter = frame[2];

  std::unique_ptr<acHttp> client = Post(std::move(frame), message);
  if (letter == 'R') {
    // Released under the lock too, so the destructor cannot pass before it is done.
    std::lock_guard lock(Lock);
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
    if (http.ResultCode < 200 || http.ResultCode >= 300)
      throw std::runtime_error(detail::DecodeURL(http.ResultString));
    const std::string& body = http.Document;
    if (body.size() < kFrameHeaderSize) throw std::runtime_error(kStreamReadError);
    utFrameReader reader(kInvalidFrame, MaxFrameSize);
    reader.Put(body);
    result = reader.Total();
    if (reader.GetState() == utFrameReader::State::Error) reader.Rethrow();
    if (reader.GetState() != utFrameReader::State::Done) throw std::runtime_error(kStreamReadError);
    message = reader.TakeMessage();
    message->Peer = GetPeerAddress();
  } catch (const std::exception& e) {
    http.CloseConnection();
    message = mxAnswerMessage::CreateBlank();
    message->Sequence = client->RequestSequence;
    message->Code = 1;
    message->Context = client->RequestExtra;
    message->Extra = 0;
    message->Peer = GetPeerAddress();
    message->Root().AddField("MESSAGE").SetAsText(e.what());
    message->Root().AddField("CODE").SetAsInteger(kErrorAnswerCode);
  }
  ReturnIdle(std::move(client));
  return result;
}

}  // namespace ovnet
