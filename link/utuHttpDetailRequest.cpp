// Request heads, URLs and failure texts of the tunnel's HTTP client.

#include "utuHttpDetailRequest.h"

#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <stdexcept>

#include "acuStrings.h"
#include "utuErrorCategory.h"

namespace ovnet::detail {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts stop sign extension, which would set bits above the 24 in use and push the
    // first index past the alphabet.
    uint32_t v =
        (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left, filled up with zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  return "Basic " + Base64(std::string(user) + ":" + std::string(password));
}

}  // namespace

// Cuts the text from the outside in: scheme, fragment, path, user, then port. Each search sees
// only what the earlier cuts left, so an '@' or ':' in the path cannot be taken for part of the
// authority.
utHttpUrl ParseHttpUrl(std::string_view text) {
  utHttpUrl url;
  // Text without a scheme counts as http, so "host:8080/x" is accepted.
  size_t scheme = text.find("://");
  std::string_view name = scheme == std::string_view::npos ? "http" : text.substr(0, scheme);
  std::string lower = LowerAscii(name);
  if (lower == "https") {
    url.Https = true;
  } else if (lower != "http") {
    throw std::runtime_error("Unsupported protocol \"" + std::string(name) + "\" in the URL.");
  }
  std::string_view rest = scheme == std::string_view::npos ? text : text.substr(scheme + 3);
  // The fragment is not part of what a client sends to a server.
  rest = rest.substr(0, rest.find('#'));
  size_t pathStart = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view path = pathStart == std::string_view::npos ? "" : rest.substr(pathStart);
  // The last '@' divides, so in "u:p@q@host" the password is "p@q" and the host "host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    size_t colon = user.find(':');
    url.HasUser = true;
    // Split before decoding, so an escaped colon (%3A) stays within the name. Without a colon the
    // whole text is the name.
    url.User = PercentDecode(user.substr(0, colon));
    if (colon != std::string_view::npos) url.Password = PercentDecode(user.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) throw std::runtime_error("Invalid URL.");
    // Host loses the brackets, as name lookup and the TLS peer check need the bare address;
    // HostText keeps them for headers and URLs.
    host = authority.substr(1, close - 1);
    url.HostText = std::string(authority.substr(0, close + 1));
    // In "[::1]:8080" close is 4, so the port starts at index 6.
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      host = authority.substr(0, colon);
    }
    url.HostText = std::string(host);
  }
  if (host.empty()) throw std::runtime_error("Host not found");
  url.Host = std::string(host);
  // An empty port, as in "host:", gets the default as well.
  url.Port = port.empty() ? (url.Https ? "443" : "80") : std::string(port);
  url.Target =
      path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));
  // Leaves out user and password, which travel in the Authorization header, and names the port
  // only if the text did.
  url.Absolute = std::string(url.Https ? "https" : "http") + "://" + url.HostText +
                 (port.empty() ? "" : ":" + std::string(port)) + url.Target;
  return url;
}

// The key by which SendRequest reuses a connection: equal text means the open one fits. The proxy
// user is part of it, so another user gets a new connection.
std::string ConnectionPlace(const utHttpUrl& url, std::string_view proxyHost,
                            std::string_view proxyPort, std::string_view proxyUser) {
  std::string place = (url.Https ? "https " : "http ") + url.Host + " " + url.Port;
  if (!proxyHost.empty()) {
    place += " via ";
    place.append(proxyHost).append(" ").append(proxyPort).append(" ").append(proxyUser);
  }
  return place;
}

std::string WriteRequestHead(const utHttpRequestHead& r) {
  const utHttpUrl& url = *r.Url;
  std::string head(r.Method);
  head += ' ';
  // A proxy needs the full URL to know where to forward the request; a server gets just the path
  // and query.
  head += r.ProxyForm ? url.Absolute : url.Target;
  head += " HTTP/";
  head += r.Protocol;
  head += "\r\n";
  // Only port 80 is left out, so an https URL on its default port sends "Host: name:443".
  head += "Host: " + url.HostText + (url.Port == "80" ? "" : ":" + url.Port) + "\r\n";
  // Only for plain http through a proxy. With https these credentials go in the CONNECT request,
  // so the target server does not receive them.
  if (r.ProxyForm && !r.ProxyUser.empty())
    head += "Proxy-Authorization: " + BasicAuth(r.ProxyUser, r.ProxyPass) + "\r\n";
  // Credentials in the URL win over the configured ones, and only one Authorization line is
  // written.
  if (url.HasUser) {
    head += "Authorization: " + BasicAuth(url.User, url.Password) + "\r\n";
  } else if (!r.UserName.empty()) {
    head += "Authorization: " + BasicAuth(r.UserName, r.Password) + "\r\n";
  }
  head += "Keep-Alive: 300\r\n";
  head += r.ProxyForm ? "Proxy-Connection: keep-alive\r\n" : "Connection: keep-alive\r\n";
  if (r.Cookies != nullptr && r.Cookies->Count() > 0)
    head += "Cookie: " + r.Cookies->HeaderValue() + "\r\n";
  head += "User-Agent: ";
  head += r.UserAgent;
  head += "\r\nContent-Type: ";
  head += r.MimeType;
  // The client sends its Document right after this head, so it must not change in size between the
  // two.
  head += "\r\nContent-Length: " + std::to_string(r.ContentLength) + "\r\n";
  if (r.Headers != nullptr)
    for (const std::string& line : *r.Headers) head += line + "\r\n";
  // The blank line ends the head; any header has to be added before it.
  head += "\r\n";
  return head;
}

std::string WriteConnectRequest(const utHttpUrl& url, std::string_view proxyUser,
                                std::string_view proxyPass, std::string_view userAgent) {
  // CONNECT takes host and port without scheme or path, and the port is written even when it is
  // the default.
  std::string authority = url.HostText + ":" + url.Port;
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxyUser.empty())
    request += "Proxy-Authorization: " + BasicAuth(proxyUser, proxyPass) + "\r\n";
  request += "User-Agent: ";
  request += userAgent;
  request += "\r\n\r\n";
  return request;
}

// Reset and TLS truncation count as an end like a plain close, since some servers finish that way;
// utHttpReceiver::Ended then decides whether the response was complete.
bool EndsStream(const boost::system::error_code& ec) {
  return IsError(ec, asio::error::eof) || ec == asio::error::connection_reset ||
         IsError(ec, ssl::error::stream_truncated);
}

std::string TransportErrorText(const boost::system::error_code& ec, long verifyResult) {
  if (ec == asio::error::timed_out) return "Connection timed out";
  if (SameCategory(ec.category(), asio::error::get_netdb_category()) ||
      SameCategory(ec.category(), asio::error::get_addrinfo_category()))
    return "Host not found";
  if (IsError(ec, asio::error::eof)) return "Connection closed by the server";
  // The verify result matters only for errors of the TLS library: a timeout or a close was already
  // named above, whatever the certificate check said.
  if (SameCategory(ec.category(), asio::error::get_ssl_category())) {
    if (verifyResult != X509_V_OK)
      return std::string("certificate verify failed: ") +
             X509_verify_cert_error_string(verifyResult);
    return ec.message();
  }
  if (IsError(ec, ssl::error::stream_truncated)) return "Connection closed by the server";
  return ec.message();
}

}  // namespace ovnet::detail
