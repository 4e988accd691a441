#pragma once
// One tunnel exchange without I/O, for the blocking and the asynchronous tunnel link: the
// settings read from the connection string, the request's fixed headers, the answer check
// of a response and the error answer that stands for a failed one. Not installed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acuExport.h"
#include "utuLink.h"
#include "utuMessage.h"

namespace ovnet::detail {

inline constexpr char kTunnelUserAgent[] = "Mozilla/4.0 (compatible; Orvane Saguarel)";
inline constexpr char kTunnelContentType[] = "Application/octet-stream";

// What a tunnel link reads from its connection string.
struct utTunnelSettings {
  std::string TunnelURL, SystemCode, ServerName, PortNumber;
  std::string ProxyHost, ProxyPort, ProxyUser, ProxyPass;  // port and credentials only with a host
  std::string TunnelUserName, TunnelPassword;              // password only with a user name
  std::string ProtocolVersion = "1.0";
  std::string CAFile, CertFile, KeyFile;  // TLS trust and client certificate; empty = none
  int32_t Timeout = -1;
  uint32_t MaxFrameSize = kDefaultMaxFrameSize;
};

// The "ovSystemCode: ", "ovServer: " and "ovPort: " lines, each when its value is set.
OVNET_API std::vector<std::string> TunnelHeaders(std::string_view systemCode,
                                                 std::string_view serverName,
                                                 std::string_view portNumber);

// Read the keys in their order. Raises "HTTP tunnel URL not specified.", "Server name not
// specified.", "Port number not specified.", "HTTP tunnel proxy port number not specified."
// and, for a value holding a control character, "Invalid character in connection parameter
// <Key>."; a TLS file that cannot be used raises "Cannot read <Key> file <path>: <reason>.".
OVNET_API utTunnelSettings ReadTunnelSettings(std::string_view connectionString);

// The peer a frame trace names: the tunnel URL's host:port, or the URL as written when it
// cannot be read.
OVNET_API std::string TunnelPeer(std::string_view url);

// The answer frame of a finished response. Raises the reason phrase (URL-decoded) for a
// status outside 2xx, "Stream read error" for a body shorter than its frame, "HTTP Stream:
// Mensagem Inválida." for a body that is not a frame, or the frame's own error. total is the
// frame's declared length once its header was read, else 0.
OVNET_API std::unique_ptr<mxMessage> TunnelAnswer(int status, std::string_view reason,
                                                  std::string_view body, uint32_t maxFrameSize,
                                                  int32_t& total);

// The answer that stands for a failed exchange: Code 1, MESSAGE the text, CODE 18, with the
// request's Sequence and its Extra as Context.
OVNET_API std::unique_ptr<mxMessage> TunnelErrorAnswer(int32_t sequence, int32_t extra,
                                                       std::string_view text);

}  // namespace ovnet::detail
