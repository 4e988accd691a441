/*
 * Collects one HTTP response from bytes the caller reads, and decides how long to wait and whether
 * the connection can serve again. The caller loops: NextWait gives the limit for the next read,
 * Received passes the bytes to the parser, Ended judges a read error, until Finished. Unparsed
 * bytes stay in a buffer owned by the caller, which outlives the receiver, so a later receiver
 * starts with them.
 */
#include "utuHttpDetailReceiver.h"

#include <poll.h>

#include <algorithm>
#include <stdexcept>

#include "utuHttpDetailTls.h"

namespace ovnet::detail {

utHttpReceiver::utHttpReceiver(std::string& buffer, int32_t timeoutMs, Clock::time_point start,
                               uint32_t maxFrameSize, bool skipBody)
    : buffer_(buffer), deadline_(timeoutMs, start), timeoutMs_(timeoutMs) {
  Response.MaxFrameSize = maxFrameSize;
  if (skipBody) Response.SkipBody();
  if (!buffer_.empty()) Feed();
}

int32_t utHttpReceiver::NextWait(Clock::time_point now) {
  if (!terminator_) return deadline_.WaitMs(now);
  // Rounded up, so 0.4 ms left still waits 1 ms and 0 means the time is over.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(termEnd_ - now).count();
  if (left > 0) return static_cast<int32_t>(left);
  // The frame is already complete, so running out of time here is a success that costs the
  // connection; callers must test Finished before they take 0 for a timeout.
  Finish(true);
  return 0;
}

// Grows the buffer behind the unparsed bytes; Received(n) must follow, even with 0, to cut off the
// part that was not filled.
char* utHttpReceiver::Room(size_t n) {
  room_ = buffer_.size();
  buffer_.resize(room_ + n);
  return buffer_.data() + room_;
}

void utHttpReceiver::Received(size_t n) {
  buffer_.resize(room_ + n);
  if (n > 0) Feed();
}

void utHttpReceiver::Received(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!buffer_.empty()) {
    buffer_.append(bytes);
    return Feed();
  }
  Feed(bytes);
  // The parser needs a header in one piece: what it could not use yet waits in the buffer.
  buffer_.append(bytes.substr(std::min(bytes.size(), used_)));
}

void utHttpReceiver::Feed() {
  Feed(buffer_);
  buffer_.erase(0, used_);
}

void utHttpReceiver::Feed(std::string_view bytes) {
  // Taken before Put, which may complete the head: the piece that does so starts the body's
  // deadline and is not counted as body progress.
  const bool inBody = Response.HeadDone();
  const size_t used = Response.Put(bytes);
  used_ = used;
  const auto now = Clock::now();
  if (inBody) {
    deadline_.BodyArrived(used, now);
  } else if (Response.HeadDone()) {
    deadline_.HeadDone(now, Response.BodyDue());
  }
  Advance(now);
}

void utHttpReceiver::Advance(Clock::time_point now) {
  if (finished_ || !Response.HeadDone()) return;
  // Body bytes past the frame are more than its end: the connection is out of step.
  if (Response.Done()) return Finish(Response.ExtraBody > 0);
  // The reason phrase is the error: a body is not read.
  if (Response.Status < 200 || Response.Status >= 300) return Finish(true);
  if (!Response.FrameDone()) return;
  // The body goes on past its frame by its length, its end is the close, or more came.
  if (!Response.Chunked() || Response.ExtraBody > 0 || timeoutMs_ < 0) return Finish(true);
  // Only the closing chunk is outstanding. Its end time is set once, so further small pieces do
  // not extend it.
  if (!terminator_) {
    terminator_ = true;
    termEnd_ = now + std::chrono::milliseconds(timeoutMs_);
  }
}

void utHttpReceiver::Finish(bool close) {
  finished_ = true;
  close_ = close;
}

bool utHttpReceiver::Ended(bool endOfStream) {
  // With the frame complete, even a read error ends the response well.
  if (terminator_) {
    Finish(true);
    return true;
  }
  if (!endOfStream || finished_) return false;
  // A body delimited by the close is complete only now; one that is still short throws below.
  Response.PutEof();
  Finish(true);
  if (!Response.Done()) throw std::runtime_error("Connection closed by the server");
  return true;
}

void utHttpReceiver::CheckProxyAnswer() const {
  if (Response.Status < 200 || Response.Status >= 300)
    throw std::runtime_error("Proxy CONNECT refused: " + std::to_string(Response.Status) + " " +
                             Response.Reason);
  if (!buffer_.empty()) throw std::runtime_error("Proxy sent data before the TLS handshake");
}

bool utHttpReceiver::KeepConnection(std::string_view protocol, bool throughProxy,
                                    bool tlsHoldsBytes) const {
  return !close_ && protocol == "1.1" && Response.KeepAlive && !Response.ConnectionClose &&
         !(throughProxy && Response.ProxyConnectionClose) && buffer_.empty() && !tlsHoldsBytes;
}

bool IdleConnectionStale(int socket, SSL* tls, const std::string& buffer) {
  if (socket < 0 || !buffer.empty()) return true;
  // Asked apart from poll, which sees the socket but not bytes TLS has already taken from it.
  if (tls != nullptr && TlsHoldsBytes(tls)) return true;
  pollfd p{socket, POLLIN, 0};
  // An idle connection should have nothing to read: readable means a close or unasked bytes, and a
  // failed poll (-1) counts as stale too.
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace ovnet::detail
