#pragma once
// The request side of the tunnel's HTTP client without I/O: reading a tunnel or proxy URL,
// writing a request head and a proxy's CONNECT request, the TLS settings of a connection and
// the texts of transport failures. The blocking client and the asynchronous session both
// build their bytes here, so both speak the same requests. Not installed.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "acuExport.h"
#include "utuHttpClient.h"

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

// A client TLS context: TLS 1.2 or later, peers verified against OpenSSL's default trust
// store (so SSL_CERT_FILE and SSL_CERT_DIR apply).
OVNET_API void ConfigureTlsContext(boost::asio::ssl::context& context);

// Set SNI and the name (or address) the peer's certificate must carry, before the handshake.
OVNET_API void ExpectTlsPeer(SSL* handle, const std::string& host);

// Whether the TLS layer holds bytes it took off the socket and has not handed on: the rest
// of a record, or whole records waiting in the stream's buffer (a stray response, a close
// alert). A connection with such bytes after a response must not carry another request.
OVNET_API bool TlsHoldsBytes(SSL* handle);

// The text users see for a failed connect, TLS handshake, write or read. verifyResult is the
// TLS layer's certificate verdict (X509_V_OK when there is none).
OVNET_API std::string TransportErrorText(const boost::system::error_code& ec, long verifyResult);

}  // namespace ovnet::detail
