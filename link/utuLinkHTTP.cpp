#include "utuLinkHTTP.h"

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

}  // namespace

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
    return GetConnectionParam(connectionString, key, field, false);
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
  {
    std::lock_guard lock(Lock);
    IdleClients.Push(client.release());
  }
  Returned.notify_all();
}

void utLinkHTTP::Discard(std::unique_ptr<acHttp> client) {
  {
    std::lock_guard lock(Lock);
    --ClientCount;
  }
  client.reset();
  Returned.notify_all();
}

int32_t utLinkHTTP::Send(const mxMessage& message) {
  std::string frame = WriteFrame(message);
  const auto length = static_cast<int32_t>(frame.size());
  const char letter = frame[2];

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

  if (letter == 'R') {
    {
      std::lock_guard lock(Lock);
      PendingClients.Push(client.release());
    }
    PendingSignal.release();
  } else {
    // No answer frame is expected; whatever comes back is read and dropped.
    client->Client->ReadResponse();
    ReturnIdle(std::move(client));
  }
  return length;
}

int32_t utLinkHTTP::Receive(std::unique_ptr<mxMessage>& message) {
  message.reset();
  int32_t result = 0;
  PendingSignal.acquire();
  std::unique_ptr<acHttp> client;
  {
    std::lock_guard lock(Lock);
    client.reset(static_cast<acHttp*>(PendingClients.Pop()));
  }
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
