#pragma once
// The 49-byte frame header shared by every link: "@!", type letter, blank, total length,
// Sequence, Code, Context, Extra, then the body.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "acuExport.h"
#include "utuDeadline.h"
#include "utuLink.h"
#include "utuMessage.h"

namespace ovnet {

inline constexpr size_t kFrameHeaderSize = 49;

// The frame of a message (header and body in one text). Raises std::runtime_error naming
// the code when Code is outside 0..99999, before anything is built.
OVNET_API std::string WriteFrame(const mxMessage& message);

// Value of one right-aligned decimal header field (leading blanks skipped, every later
// byte taken as a digit, modulo 2^32, stopping once the value passes 429496729).
OVNET_API uint32_t ParseHeaderNumber(std::string_view field);

// A message built from a frame header, and what the link must read next.
struct utFrameHeader {
  std::unique_ptr<mxMessage> Message;  // numbers set from the header; Peer not set
  int32_t Total = 0;                   // declared total length, as a signed number
  int32_t BodyLength = 0;              // Total - 49; read a body only when greater than 0
};

// Build the message of the 49 header bytes. Raises std::runtime_error(invalidFrameMessage)
// when the magic is wrong or fewer than 49 bytes are given. A letter "R" draws a sequence
// number first.
OVNET_API utFrameHeader ReadFrameHeader(std::string_view header,
                                        std::string_view invalidFrameMessage);

// The body bytes that follow a header declaring total: total - 49, or 0 when the total is 49
// or less or reads negative (2^31 or more: no body). Raises std::runtime_error "Frame too
// large (N bytes)." when the total exceeds maxFrameSize (0 = no bound but the format's own).
OVNET_API uint32_t FrameBodyLength(int32_t total, uint32_t maxFrameSize);

// Reads one frame from bytes given in pieces, without I/O: the 49 header bytes (magic
// checked, the total bounded by FrameBodyLength before any body byte is taken), then the
// body, which is kept as it arrives (nothing is reserved from the declared length) and
// decoded once complete. A link's loop feeds it until the state is no longer NeedMore.
class OVNET_API utFrameReader {
 public:
  enum class State { NeedMore, Done, Error };

  // invalidFrameMessage is the link's text for a wrong magic.
  explicit utFrameReader(std::string_view invalidFrameMessage,
                         uint32_t maxFrameSize = kDefaultMaxFrameSize);
  utFrameReader(const utFrameReader&) = delete;
  utFrameReader& operator=(const utFrameReader&) = delete;

  // Take bytes of the frame; answers how many were used (never any past the frame's end,
  // none once Done or Error).
  size_t Put(std::string_view bytes);
  State GetState() const { return state_; }
  // Whether the 49 header bytes have been taken.
  bool HeaderDone() const { return headerSize_ == kFrameHeaderSize; }
  // Bytes the frame still needs (header, then body); 0 once Done or Error.
  size_t Needed() const;
  // Bytes taken so far.
  size_t Taken() const { return headerSize_ + body_.size(); }
  // The declared total once the header is taken, else 0.
  int32_t Total() const { return total_; }
  // The message once Done (then the reader holds none), else nullptr.
  std::unique_ptr<mxMessage> TakeMessage();
  // Raise the error that ended the frame (wrong magic, frame too large, the body decoder's
  // error), as it was raised. Only in state Error.
  [[noreturn]] void Rethrow() const;
  // After an error, whether the stream is still at the next frame's start: true when only
  // the body failed to decode; a wrong magic or a total too large leaves unknown bytes ahead.
  bool StreamInStep() const { return state_ == State::Error && headerDecoded_; }

 private:
  void Fail(std::exception_ptr error);
  void HeaderComplete();
  void BodyComplete();

  std::string invalidFrameMessage_;
  uint32_t maxFrameSize_;
  State state_ = State::NeedMore;
  char header_[kFrameHeaderSize] = {};
  size_t headerSize_ = 0;
  int32_t total_ = 0;
  uint32_t bodyLength_ = 0;
  std::string body_;
  std::unique_ptr<mxMessage> message_;
  std::exception_ptr error_;
  bool headerDecoded_ = false;
};

// The text of a TCP frame with a wrong magic.
inline constexpr char kTcpInvalidFrame[] = "TCP Stream: Mensagem Invalida.";

// One frame received from a TCP stream, without I/O: the frame reader with the TCP text, the
// response time rules and, when asked, a copy of the frame's bytes for the trace. An I/O loop
// waits at most WaitMs, reads at most Needed bytes, calls Put, and once NeedMore is false
// calls Finish.
class OVNET_API utFrameReceiver {
 public:
  using Clock = utResponseDeadline::Clock;

  // timeoutMs below 0: no time limit. start: when the response's time begins.
  utFrameReceiver(uint32_t maxFrameSize, int32_t timeoutMs, Clock::time_point start,
                  bool keepBytes = false);

  bool NeedMore() const { return reader_.GetState() == utFrameReader::State::NeedMore; }
  // Bytes the frame still needs.
  size_t Needed() const { return reader_.Needed(); }
  // Bytes taken so far.
  size_t Taken() const { return reader_.Taken(); }
  // Milliseconds the next wait may take: -1 without limit, 0 when the time is up.
  int32_t WaitMs(Clock::time_point now) const { return deadline_.WaitMs(now); }
  // Take bytes that arrived at now; answers how many belong to this frame.
  size_t Put(std::string_view bytes, Clock::time_point now);
  // The message with its Peer set; raises the frame's error. After an error, WholeFrame
  // tells whether the connection may carry another frame.
  std::unique_ptr<mxMessage> Finish(std::string peer);
  bool StreamInStep() const { return reader_.StreamInStep(); }
  // Whether every byte of the frame was taken (then the connection is still in step).
  bool WholeFrame() const {
    return reader_.GetState() == utFrameReader::State::Done || reader_.StreamInStep();
  }
  int32_t Total() const { return reader_.Total(); }
  // The whole frame as received, when keepBytes was set and the frame is complete.
  std::string_view Bytes() const { return bytes_; }

 private:
  utFrameReader reader_;
  utResponseDeadline deadline_;
  bool keepBytes_;
  std::string bytes_;
};

}  // namespace ovnet
