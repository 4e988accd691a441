/*
 * Turns a connection string into the settings of an HTTP tunnel, and HTTP results into messages.
 * ReadTunnelSettings checks each text value as it reads it, because those values later go into the
 * request head and its header lines. An answer passes through a frame reader and comes out as one
 * message; whatever is wrong with it leaves as an exception, and TunnelErrorAnswer can pack an
 * error text into a message instead. The functions share no state.
 */
#include "utuHttpDetailExchange.h"

#include <stdexcept>

#include "utuFrame.h"
#include "utuHttpDetailRequest.h"
#include "utuHttpDetailResponse.h"
#include "utuHttpDetailTls.h"
#include "utuMessages.h"
#include "utuSysUtils.h"

namespace ovnet::detail {

namespace {

constexpr char kInvalidFrame[] = "HTTP Stream: Mensagem Inv\xE1lida.";
constexpr char kStreamReadError[] = "Stream read error";
constexpr int32_t kErrorAnswerCode = 18;

// Names only the key: the refused value may be a password, so it stays out of the error text.
[[noreturn]] void InvalidCharacter(const char* key) {
  throw std::runtime_error(std::string("Invalid character in connection parameter ") + key + ".");
}

// Control characters in a value would reach the request head as extra lines.
void CheckValue(const char* key, std::string_view value) {
  for (char c : value) {
    // Without the cast, a signed char such as 0xE1 would be negative and be refused as a control
    // character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) InvalidCharacter(key);
  }
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A URL is written into the request line as it is: a blank would split that line, and the
// other bytes are ones no URL carries unescaped.
void CheckUrl(const char* key, std::string_view url) {
  constexpr std::string_view kRefused = " \"<>\\^`{|}";
  for (size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    // Both digits must lie inside the text: in "a%4" i is 1 and i + 2 equals the size 3, so it is
    // refused, while "%2F" passes.
    const bool badEscape =
        c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]));
    if (c >= 0x7F || kRefused.find(static_cast<char>(c)) != kRefused.npos || badEscape)
      InvalidCharacter(key);
  }
}

}  // namespace

// The lines carry no line end, since WriteRequestHead adds it, and the values are not checked
// here: they must have passed CheckValue already.
std::vector<std::string> TunnelHeaders(std::string_view systemCode, std::string_view serverName,
                                       std::string_view portNumber) {
  std::vector<std::string> lines;
  if (!systemCode.empty()) lines.push_back("ovSystemCode: " + std::string(systemCode));
  if (!serverName.empty()) lines.push_back("ovServer: " + std::string(serverName));
  if (!portNumber.empty()) lines.push_back("ovPort: " + std::string(portNumber));
  return lines;
}

utTunnelSettings ReadTunnelSettings(std::string_view connectionString) {
  utTunnelSettings s;
  auto get = [&](const char* key, std::string& field) {
    field.clear();
    const bool found = GetConnectionParam(connectionString, key, field, false);
    CheckValue(key, field);
    return found;
  };
  if (!get("HTTPTunnelURL", s.TunnelURL))
    throw std::runtime_error("HTTP tunnel URL not specified.");
  CheckUrl("HTTPTunnelURL", s.TunnelURL);
  get("SystemCode", s.SystemCode);
  // get stands left of && so that the name is read even when a SystemCode makes it optional;
  // SystemCode itself has to be read before this test.
  if (!get("ServerName", s.ServerName) && s.SystemCode.empty())
    throw std::runtime_error("Server name not specified.");
  if (!get("PortNumber", s.PortNumber) && s.SystemCode.empty())
    throw std::runtime_error("Port number not specified.");
  s.Timeout = ConnectionTimeOut(connectionString);
  s.MaxFrameSize = ConnectionMaxFrameSize(connectionString);
  if (get("HTTPTunnelProxyHost", s.ProxyHost)) {
    if (!get("HTTPTunnelProxyPort", s.ProxyPort))
      throw std::runtime_error("HTTP tunnel proxy port number not specified.");
    get("HTTPTunnelProxyUser", s.ProxyUser);
    get("HTTPTunnelProxyPass", s.ProxyPass);
  }
  if (get("HTTPTunnelUserName", s.TunnelUserName)) get("HTTPTunnelPassword", s.TunnelPassword);
  // An empty version would write "HTTP/" on the request line.
  if (!get("HTTPTunnelProtocolVersion", s.ProtocolVersion) || s.ProtocolVersion.empty())
    s.ProtocolVersion = "1.0";
  get("HTTPTunnelCAFile", s.CAFile);
  get("HTTPTunnelCertFile", s.CertFile);
  get("HTTPTunnelKeyFile", s.KeyFile);
  // Loaded now, so that a file that cannot be used fails here rather than at the first send.
  if (!s.CAFile.empty() || !s.CertFile.empty() || !s.KeyFile.empty())
    SharedTlsContext({s.CAFile, s.CertFile, s.KeyFile});
  return s;
}

std::string TunnelPeer(std::string_view url) {
  try {
    const utHttpUrl parsed = ParseHttpUrl(url);
    return parsed.HostText + ":" + parsed.Port;
  } catch (const std::exception&) {
    return std::string(url);
  }
}

std::unique_ptr<mxMessage> TunnelAnswer(int status, std::string_view reason, std::string_view body,
                                        uint32_t maxFrameSize, int32_t& total) {
  total = 0;
  // Tested before the body, so a refusal reports its reason phrase whatever the body holds; total
  // is then still 0.
  if (status < 200 || status >= 300) throw std::runtime_error(DecodeURL(reason));
  if (body.size() < kFrameHeaderSize) throw std::runtime_error(kStreamReadError);
  utFrameReader reader(kInvalidFrame, maxFrameSize);
  reader.Put(body);
  // Set before the state is judged, so the caller has the count even when the frame turns out bad
  // or cut short.
  total = reader.Total();
  if (reader.GetState() == utFrameReader::State::Error) reader.Rethrow();
  if (reader.GetState() != utFrameReader::State::Done) throw std::runtime_error(kStreamReadError);
  return reader.TakeMessage();
}

std::unique_ptr<mxMessage> TunnelErrorAnswer(int32_t sequence, int32_t extra,
                                             std::string_view text) {
  std::unique_ptr<mxMessage> answer = mxAnswerMessage::CreateBlank();
  answer->Sequence = sequence;
  answer->Code = 1;
  // The caller's extra goes into Context; the field named Extra is 0.
  answer->Context = extra;
  answer->Extra = 0;
  answer->Root().AddField("MESSAGE").SetAsText(std::string(text));
  answer->Root().AddField("CODE").SetAsInteger(kErrorAnswerCode);
  return answer;
}

}  // namespace ovnet::detail
