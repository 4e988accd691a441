#pragma once
// The request side of the tunnel's HTTP client without I/O: reading a tunnel or proxy URL,
// writing a request head and a proxy's CONNECT request, and the texts of transport failures.
// The blocking client and the asynchronous session both build their bytes here, so both speak
// the same requests. Not installed.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "acuExport.h"
#include "utuHttpDetailResponse.h"

namespace ovnet::detail {

// The parts of a tunnel URL a client needs.
struct utHttpUrl {
  bool Https = false;
  std::string User, Password;  // percent-decoded user part
  bool HasUser = false;
  std::string Host;      // without IPv6 brackets
  std::string HostText;  // as written (brackets kept)
  std::string Port;
  std::string Target;    // path and query, "/" when empty
  std::string Absolute;  // the URL without its user part and fragment
};

// Parse an http or https URL (scheme optional, http by default). Raises std::runtime_error
// "Unsupported protocol \"ftp\" in the URL.", "Invalid URL." or "Host not found".
OVNET_API utHttpUrl ParseHttpUrl(std::string_view text);

// Where a connection goes, through which proxy and as whom: a kept-alive connection serves a
// request only to the same place.
OVNET_API std::string ConnectionPlace(const utHttpUrl& url, std::string_view proxyHost,
                                      std::string_view proxyPort, std::string_view proxyUser);

// What a request head is made of; the views must outlive the call.
struct utHttpRequestHead {
  std::string_view Method;
  const utHttpUrl* Url = nullptr;
  bool ProxyForm = false;  // plain http through a proxy: absolute target, Proxy-* headers
  std::string_view ProxyUser, ProxyPass;
  std::string_view UserName, Password;  // basic authentication at the server; empty = none
  std::string_view Protocol;            // "1.0" or "1.1"
  std::string_view UserAgent;
  std::string_view MimeType;
  const utHttpCookieJar* Cookies = nullptr;
  const std::vector<std::string>* Headers = nullptr;  // extra lines after Content-Length
  size_t ContentLength = 0;
};

// The request line and headers up to the blank line; the body follows them on the wire.
OVNET_API std::string WriteRequestHead(const utHttpRequestHead& head);

// The CONNECT request that opens a tunnel through a proxy to the URL's host and port.
OVNET_API std::string WriteConnectRequest(const utHttpUrl& url, std::string_view proxyUser,
                                          std::string_view proxyPass, std::string_view userAgent);

// Whether a read's error is the end of the stream (or a reset, or a TLS stream cut without
// its close alert): it ends a body read until the close.
OVNET_API bool EndsStream(const boost::system::error_code& ec);

// The text users see for a failed connect, TLS handshake, write or read. verifyResult is the
// TLS layer's certificate verdict (X509_V_OK when there is none).
OVNET_API std::string TransportErrorText(const boost::system::error_code& ec, long verifyResult);

}  // namespace ovnet::detail
