#pragma once
// The HTTP/1.x client under each pooled client of the tunnel link, and the pieces of it that
// read outside input (response reader, reason-phrase decoder), kept apart so that tests and
// fuzz targets reach them without a socket. Nothing here includes Beast, Asio or OpenSSL.
//
// A utHttpClient owns one connection (plain, TLS, or TLS inside a proxy's CONNECT tunnel)
// and serves one thread at a time. Every network wait is bounded by Timeout.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acuExport.h"
#include "utuLink.h"

namespace ovnet::detail {

// The reason phrase of a status line, URL-decoded: "+" is a blank, "%%" a percent sign,
// "%XX" the byte it gives. Raises std::runtime_error "Invalid URL encoded character (%G1)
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

// Apply one Set-Cookie header value to cookies: replace the cookie of that name in place,
// add it at the end, or remove it when its value is empty or it carries Max-Age=0.
OVNET_API void ApplySetCookie(std::vector<utHttpCookie>& cookies, std::string_view header);

// Reads one HTTP/1.x response from bytes given in pieces: skips interim 1xx responses, reads
// the body by Content-Length, chunked coding or until the end of the stream. The body keeps
// at most what its frame needs (49 header bytes, then up to the frame's declared total), so
// a huge declared length or an endless body costs only what is kept.
class OVNET_API utHttpResponseReader {
 public:
  // headerLimit bounds the status line and headers together.
  explicit utHttpResponseReader(uint32_t headerLimit = 64 * 1024);
  ~utHttpResponseReader();
  utHttpResponseReader(const utHttpResponseReader&) = delete;
  utHttpResponseReader& operator=(const utHttpResponseReader&) = delete;

  // The response has no body whatever its headers say (the answer to a CONNECT).
  void SkipBody();
  // Feed bytes; answers how many were used (bytes after a complete response are left).
  // Raises std::runtime_error with the parser's text for a malformed response.
  size_t Put(std::string_view bytes);
  // The stream ended. Completes a body read until the end; raises std::runtime_error when
  // the response is incomplete.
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
  // Document; closes the connection unless it may carry another request. Answers false with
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

  // The cookies set by earlier responses, in the order they were first set.
  const std::vector<utHttpCookie>& Cookies() const;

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovnet::detail
