#pragma once
// The TCP link (provider "tcp/ip"): one blocking TCP connection that carries frames, or in
// server mode a listening socket that hands out connected links. Time limits come from the
// connection string's TimeOut (milliseconds; without it, or when it is negative or not an
// integer, nothing is bounded): it bounds connecting and each wait of a write, a received
// frame's 49-byte header must be complete within one TimeOut from the later of the end of
// the request's write and the start of Receive, and its body must keep coming at
// min(1024, bytes still due) or more per TimeOut. The link owns its socket and closes it on
// destruction; it serves one thread at a time (only Interrupt may come from another
// thread).
//
// Socket failures raise std::runtime_error "Synapse TCP/IP Socket error %d: %s" with the
// Windows socket error number and description (10061 "Connection refused", 10054
// "Connection reset by peer", 10060 "Connection timed out" when a time limit runs out,
// 11001 "Host not found", ...).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "acuExport.h"
#include "utuLink.h"

namespace ovnet {

class OVNET_API utLinkSock : public utLinkBasic {
 public:
  // An unconnected link; use Open to connect.
  utLinkSock();
  // Closes the connection (or the listening socket) without throwing.
  ~utLinkSock() override;

  // A new unconnected link (the link class registered as "tcp/ip").
  static std::unique_ptr<utLinkBasic> Create();
  // A link listening on 0.0.0.0:port (0 picks a free port), address reuse on, closed
  // connections reset (linger on, 0 seconds). Raises the socket error (10048 when taken).
  static std::unique_ptr<utLinkSock> CreateServer(int32_t port);
  // The same on one local address (a dotted IPv4 or an IPv6 text).
  static std::unique_ptr<utLinkSock> CreateServer(std::string_view address, int32_t port);

  // Server mode: listen with the largest backlog the system allows; raises the socket error.
  void Listen() override;
  // Server mode: wait for a connection; a new connected link (Nagle off), or nullptr when
  // the accept fails (also after Interrupt).
  std::unique_ptr<utLinkBasic> Accept() override;
  // Graceful close (shut down sending, then close); nothing when not open; never raises.
  void Close() override;
  // Write the message's frame in one piece; answers body length + 49. Raises the frame's
  // Code error or the socket error.
  int32_t Send(const mxMessage& message) override;
  // Read one frame into a new message (Peer set); answers the declared total. Raises
  // "TCP Stream: Mensagem Invalida." for a wrong magic, "Frame too large (N bytes)." for a
  // total past MaxFrameSize (before any body byte is read), 10054 when the connection ends
  // before the frame is complete, 10060 when the time rules above are broken, the body
  // decoder's error.
  int32_t Receive(std::unique_ptr<mxMessage>& message) override;
  // Connect to ServerName:PortNumber (default port 5345), Nagle off; TimeOut and
  // MaxFrameSize set the limits. Raises "Server name not specified." without ServerName,
  // else the socket error (10060 when connecting takes longer than TimeOut).
  void Open(std::string_view connectionString) override;
  // "tcp/ip".
  std::string GetProviderName() const override;
  // ServerTag (always 0).
  int32_t GetServerTag() const override;
  // The resolve and connect times of Open; zeros after an exchange (it makes no connection).
  utLinkTiming LastTiming() const override;
  // The connected peer's IP address as text; empty when not connected.
  std::string GetPeerAddress() const override;

  // The local port of the listening socket or the connection; 0 when neither is open.
  int32_t LocalPort() const;
  // Shut the connection or listening socket down in both directions without closing it, so
  // that a Receive or Accept blocked on another thread returns with an error. Safe from
  // another thread as long as the link is not closed or destroyed meanwhile; never raises.
  void Interrupt();
  // Whether the last Receive failed because the peer ended the stream in order before the
  // first byte of a frame: a normal disconnect, though Receive still raises 10054.
  bool EndedBetweenFrames() const;

  int32_t ServerTag = 0;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovnet
