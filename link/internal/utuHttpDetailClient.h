#pragma once
// The HTTP/1.x client under each pooled client of the blocking tunnel link. It owns one
// connection (plain, TLS, or TLS inside a proxy's CONNECT tunnel) and serves one thread at a
// time; every network wait is bounded by Timeout. Not installed; nothing here includes Beast,
// Asio or OpenSSL.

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
#include "utuHttpDetailResponse.h"
#include "utuLink.h"

namespace ovnet::detail {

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
  // From another thread: shut the connection down, so that a wait on it ends at once.
  void Interrupt();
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
  std::string CAFile, CertFile, KeyFile;  // TLS trust and client certificate; empty = none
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
