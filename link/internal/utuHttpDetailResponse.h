#pragma once
// The parts of the tunnel's HTTP client that read outside input without I/O: the response
// reader, the cookie jar and the percent decoders, apart so that tests and fuzz targets reach
// them without a socket. Not installed; nothing here includes Beast, Asio or OpenSSL.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
// a huge declared length or an endless body costs only what is kept; FrameDone tells when
// the kept frame is whole, ExtraBody counts the body bytes dropped after it.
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
  // Whether the body holds its whole frame (or 49 bytes that are not a frame header).
  bool FrameDone() const;
  // Whether the body comes in chunked coding.
  bool Chunked() const;

  int Status = 0;
  std::string Reason;
  int Version = 0;  // 10 or 11
  std::string Body;
  std::vector<std::string> SetCookies;  // the Set-Cookie values, in order
  bool ConnectionClose = false;         // a Connection header holds "close"
  bool ProxyConnectionClose = false;    // a Proxy-Connection header holds "close"
  bool KeepAlive = false;  // the connection may carry another request by HTTP's own rules
  uint64_t ExtraBody = 0;  // body bytes past the frame, dropped
  uint32_t MaxFrameSize = kDefaultMaxFrameSize;  // bound on the body's frame (0 = none)

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovnet::detail
