#pragma once
// Receiving one tunnel response without I/O, for the blocking and the asynchronous link: the
// loop reads into Room, reports with Received or Ended, and waits at most NextWait until
// Finished. The receiver applies the response time rules (utuDeadline.h) and ends the
// exchange as soon as the answer is known: a 2xx answer when its frame is complete, any other
// status when its head is. After the frame only the bytes already received and the body's
// terminator (the last chunk and an empty trailer, within one more Timeout) are read; a
// connection left with anything else unread is not kept. Not installed.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "acuExport.h"
#include "utuDeadline.h"
#include "utuHttpDetailResponse.h"

namespace ovnet::detail {

// Buffer room an idle connection may keep: a large answer's room goes back at once.
inline constexpr size_t kIdleConnectionRoom = 64 * 1024;

class OVNET_API utHttpReceiver {
 public:
  using Clock = utResponseDeadline::Clock;

  // buffer holds the connection's bytes read and not yet used; it is fed first, and keeps
  // what follows the response. The time rules count from start.
  utHttpReceiver(std::string& buffer, int32_t timeoutMs, Clock::time_point start,
                 uint32_t maxFrameSize = kDefaultMaxFrameSize, bool skipBody = false);

  // Whether nothing more is to be read.
  bool Finished() const { return finished_; }
  // Milliseconds the next read may wait: -1 without limit; 0 when the time is up, which is a
  // time-out unless Finished (the terminator's wait ran out: the answer stands).
  int32_t NextWait(Clock::time_point now);
  // Room for n bytes at the end of the buffer; Received tells how many came.
  char* Room(size_t n);
  void Received(size_t n);
  // Bytes read elsewhere; parsed in place when nothing waits in the buffer (no copy).
  void Received(std::string_view bytes);
  // The read failed; endOfStream for an end of the stream or a reset. Answers false when the
  // failure is the exchange's error. Raises "Connection closed by the server" (or the
  // reader's text) for a response cut short.
  bool Ended(bool endOfStream);

  // Once Finished, for a proxy's answer to CONNECT: raises "Proxy CONNECT refused: " and its
  // status and reason, or "Proxy sent data before the TLS handshake".
  void CheckProxyAnswer() const;
  // Once Finished: whether the connection may carry another request.
  bool KeepConnection(std::string_view protocol, bool throughProxy, bool tlsHoldsBytes) const;

  utHttpResponseReader Response;

 private:
  void Feed();
  void Feed(std::string_view bytes);  // sets used_
  void Advance(Clock::time_point now);
  void Finish(bool close);

  std::string& buffer_;
  size_t room_ = 0;  // size of the buffer before Room
  size_t used_ = 0;  // bytes the last Feed used
  utResponseDeadline deadline_;
  int32_t timeoutMs_;
  bool terminator_ = false;      // the frame is whole; only the body's end may follow
  Clock::time_point termEnd_{};  // when the terminator's one wait ends
  bool finished_ = false;
  bool close_ = false;
};

// Whether an idle connection was closed by the peer or holds stray bytes: in the socket, in
// the connection's buffer or inside the TLS layer (tls may be null).
OVNET_API bool IdleConnectionStale(int socket, SSL* tls, const std::string& buffer);

}  // namespace ovnet::detail
