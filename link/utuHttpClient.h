#pragma once
// The HTTP/1.x client under each pooled client of the tunnel link, and the pieces of it that
// read outside input (response reader, reason-phrase decoder), kept apart so that tests and
// fuzz targets reach them without a socket. Nothing here includes Beast, Asio or OpenSSL.
//
// A utHttpClient owns one connection (plain, TLS, or TLS inside a proxy's CONNECT tunnel)
// and serves one thread at a time. Every network wait is bounded by Timeout.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acuExport.h"
#include "utuLink.h"

namespace ovnet::detail {

// The reason phrase of a status line, URL-decoded: "+" is a blank, "%%" a percent sign,
// "%XX" the byte it gives; then each control character (below 0x20, or 0x7F) becomes a
// blank. Raises std::runtime_error "Invalid URL encoded character (%G1)
// at position 4" for a bad escape, "Error decoding URL style (%XX) encoded string at
// position 7" for a "%" too close to the end (1-based positions of the "%").
OVNET_API std::string DecodeURL(std::string_view text);

// Percent escapes "%XX" replaced by their bytes; anything else, a bad escape included, kept.
std::string PercentDecode(std::string_view text);

// A cookie kept by a client: the name=value of a Set-Cookie header.
struct utHttpCookie {
  std::string Name;
  std::string Value;
};

// The cookies of one client, bounded as browsers bound them: at most 50, a new name beyond
// them dropping the cookie set least recently; a cookie whose name=value exceeds 4,096 bytes
// is ignored. Each header costs a hash lookup, whatever the number of cookies seen.
class OVNET_API utHttpCookieJar {
 public:
  static constexpr size_t kMaxCookies = 50;
  static constexpr size_t kMaxCookieSize = 4096;

  utHttpCookieJar() = default;
  utHttpCookieJar(const utHttpCookieJar&) = delete;
  utHttpCookieJar& operator=(const utHttpCookieJar&) = delete;

  // Apply one Set-Cookie header value: replace the value of the cookie of that name in
  // place, add the cookie at the end, or remove it when its value is empty or it carries a
  // Max-Age of 0 or less. A header without "=" or without a name is ignored.
  void Apply(std::string_view header);
  // The Cookie header's value: name=value pairs joined by "; ", in the order the names were
  // first set; empty when there are none.
  std::string HeaderValue() const;
  size_t Count() const { return order_.size(); }

 private:
  using Cookie = std::list<utHttpCookie>::iterator;
  struct Slot {
    Cookie Entry;
    std::list<Cookie>::iterator Recent;
  };
  void Remove(std::unordered_map<std::string_view, Slot>::iterator slot);

  std::list<utHttpCookie> order_;                      // first-set order
  std::list<Cookie> recent_;                           // least recently set first
  std::unordered_map<std::string_view, Slot> byName_;  // keys view the names in order_
};

// Reads one HTTP/1.x response from bytes given in pieces: skips interim 1xx responses, reads
// the body by Content-Length, chunked coding or until the end of the stream. The body keeps
// at most what its frame needs (49 header bytes, then up to the frame's declared total), so
// a huge declared length or an endless body costs only what is kept.
class OVNET_API utHttpResponseReader {
 public:
  // headerLimit bounds the status line and headers together, and so each chunk header
  // (size and extensions) and the trailer section.
  explicit utHttpResponseReader(uint32_t headerLimit = 64 * 1024);
  ~utHttpResponseReader();
  utHttpResponseReader(const utHttpResponseReader&) = delete;
  utHttpResponseReader& operator=(const utHttpResponseReader&) = delete;

  // The response has no body whatever its headers say (the answer to a CONNECT).
  void SkipBody();
  // Feed bytes; answers how many were used (bytes after a complete response are left; bytes
  // of an unfinished head, chunk header or trailer are left for the next call with more).
  // Raises std::runtime_error "Malformed HTTP response: " and the parser's text (e.g. "bad
  // status", "header limit exceeded", "chunk header too long", "trailer too long").
  size_t Put(std::string_view bytes);
  // The stream ended. Completes a body read until the end; raises std::runtime_error when
  // the response is incomplete ("Connection closed by the server" before any byte, else
  // "Malformed HTTP response: partial message").
  void PutEof();
  // Whether the final response is complete.
  bool Done() const;
  // Whether the final response's head (status line and headers) is complete.
  bool HeadDone() const;
  // Body bytes still due once the head is complete: the rest of a Content-Length body,
  // UINT64_MAX when the length is not known, 0 when none follow.
  uint64_t BodyDue() const;

  int Status = 0;
  std::string Reason;
  int Version = 0;  // 10 or 11
  std::string Body;
  std::vector<std::string> SetCookies;  // the Set-Cookie values, in order
  bool ConnectionClose = false;         // a Connection header holds "close"
  bool ProxyConnectionClose = false;    // a Proxy-Connection header holds "close"
  bool KeepAlive = false;  // the connection may carry another request by HTTP's own rules
  uint32_t MaxFrameSize = kDefaultMaxFrameSize;  // bound on the body's frame (0 = none)

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One HTTP client with its connection. Settings are plain fields, set before SendRequest.
class utHttpClient {
 public:
  utHttpClient();
  // Closes the connection without throwing.
  ~utHttpClient();
  utHttpClient(const utHttpClient&) = delete;
  utHttpClient& operator=(const utHttpClient&) = delete;

  // Connect (or reuse the kept-alive connection to the same place, unless the server has
  // closed it or sent stray bytes) and write the request with Document as its body. A write
  // that fails on a reused connection is made once more on a new one. Answers false with
  // LastError set on a connection, TLS or write failure.
  bool SendRequest(std::string_view method, std::string_view url);
  // Read the response to the request last written into ResultCode, ResultString and
  // Document; closes the connection unless it may carry another request (bytes already read
  // past the response, by us or by the TLS layer, mean it may not). Answers false with
  // LastError set on a connection failure or a malformed response.
  bool ReadResponse();
  // Empty the extra headers and the body, giving back the room of a large one; the content
  // type returns to its default.
  void Reset();
  // Close the connection; the next SendRequest connects anew.
  void CloseConnection();
  // Bytes of buffer room the client holds (body and unread bytes); at most 64 KiB after
  // Reset.
  size_t RetainedCapacity() const;

  // The cookies set by earlier responses.
  const utHttpCookieJar& Cookies() const;

  std::string ProxyHost, ProxyPort, ProxyUser, ProxyPass;
  std::string UserName, Password;  // basic authentication at the server; empty = none
  std::string Protocol = "1.0";
  int32_t Timeout = -1;  // milliseconds for each network wait; negative = no limit
  uint32_t MaxFrameSize = kDefaultMaxFrameSize;  // bound on a response's frame (0 = none)
  std::string UserAgent;
  std::string MimeType;
  std::vector<std::string> Headers;  // extra header lines, written after Content-Length
  std::string Document;              // request body, then response body
  int ResultCode = 0;
  std::string ResultString;
  std::string LastError;
  utLinkTiming Timing;  // the connection the last SendRequest made; zeros when it reused one

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovnet::detail
