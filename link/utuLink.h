#pragma once
// The link interface: a transport that carries one request frame out and one answer frame
// back per Execute. A link serves one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "acuExport.h"
#include "utuMessage.h"

namespace ovnet {

// The default bound on a received frame's declared total (256 MiB).
inline constexpr uint32_t kDefaultMaxFrameSize = 268435456;

// The phases of the connection a link made for its last Open or exchange, in seconds; all 0
// where it made none (a kept connection carried the exchange).
struct utLinkTiming {
  double Resolve = 0;
  double Connect = 0;  // the TCP connection (and a proxy's CONNECT)
  double Tls = 0;
  int64_t CertNotAfter = 0;  // earliest notAfter of the verified TLS chain, s since 1970; 0 = none
};

class OVNET_API utLinkBasic : public acObject {
 public:
  utLinkBasic() = default;
  utLinkBasic(const utLinkBasic&) = delete;
  utLinkBasic& operator=(const utLinkBasic&) = delete;

  // Server mode: start listening.
  virtual void Listen() = 0;
  // Server mode: wait for a connection; a new connected link, or nullptr on failure.
  virtual std::unique_ptr<utLinkBasic> Accept() = 0;
  // Close the connection without destroying the link.
  virtual void Close() = 0;
  // Send the request, then answer what Receive produced (nullptr when nothing).
  virtual std::unique_ptr<mxMessage> Execute(const mxMessage& request);
  // Write one frame; answers its total length.
  virtual int32_t Send(const mxMessage& message) = 0;
  // Read one frame into a new message (nullptr first); answers the total length, or 0.
  virtual int32_t Receive(std::unique_ptr<mxMessage>& message) = 0;
  // Configure (and for TCP connect) from a connection string.
  virtual void Open(std::string_view connectionString) = 0;
  // The provider name the class is registered under.
  virtual std::string GetProviderName() const = 0;
  // The server tag.
  virtual int32_t GetServerTag() const = 0;
  // Whether the link can be used; true unless a link says otherwise.
  virtual bool IsReady() const { return true; }
  // The connection phases of the last Open or exchange (of the calling thread's link use).
  virtual utLinkTiming LastTiming() const { return {}; }
  // Address of the peer; empty unless a link knows it.
  virtual std::string GetPeerAddress() const { return {}; }

  int32_t Timeout = -1;  // milliseconds a receive may wait; -1 = without limit
  // Largest declared total of a received frame, in bytes; 0 = the format's own maximum.
  uint32_t MaxFrameSize = kDefaultMaxFrameSize;

 protected:
  // Set Timeout and MaxFrameSize from a connection string (ConnectionTimeOut,
  // ConnectionMaxFrameSize).
  void ReadLimits(std::string_view connectionString);
};

// The "TimeOut" of a connection string in milliseconds: -1 (no limit) when missing, not an
// integer or negative; 0 is literal.
OVNET_API int32_t ConnectionTimeOut(std::string_view connectionString);
// The "MaxFrameSize" of a connection string in bytes: kDefaultMaxFrameSize when missing,
// not an integer or negative; 0 = only the frame format's own bound.
OVNET_API uint32_t ConnectionMaxFrameSize(std::string_view connectionString);

// A link class: makes a new, unopened link.
using utLinkClass = std::unique_ptr<utLinkBasic> (*)();

}  // namespace ovnet
