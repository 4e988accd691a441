/*
 * Turns messages into frames and received bytes back into messages. Writing puts the body behind a
 * blank header and then fills the header in, while reading decodes the header first because it
 * tells how many body bytes follow. The incremental reader takes pieces of any size and moves from
 * NeedMore to Done or Error; a failure is stored there and raised only on Rethrow. The receiver
 * wraps that reader, reports its progress to the response deadline, and hands out the message or
 * the stored error at the end.
 */
#include "utuFrame.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ovnet {

namespace {

constexpr int32_t kMaxCode = 99999;

// Write value right-aligned and blank-padded into the width characters at p.
void PutNumber(char* p, size_t width, uint32_t value) {
  // Digits go in from the right, so blanks already there remain as padding and 0 still gives one
  // digit. Digits beyond the width are dropped: 100000 in five characters would read 00000.
  char* q = p + width;
  do {
    *--q = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && q != p);
}

}  // namespace

std::string WriteFrame(const mxMessage& message) {
  if (message.Code < 0 || message.Code > kMaxCode)
    throw std::runtime_error("Message code " + std::to_string(message.Code) +
                             " does not fit the frame header (0 to 99999).");

  // The header is filled in once the body behind it is complete and its length known.
  std::string frame(kFrameHeaderSize, ' ');
  message.Root().EncodeTo(frame);
  const auto total = static_cast<uint32_t>(frame.size());

  // Taken only after EncodeTo, since a growing string may move its storage.
  char* h = frame.data();
  h[0] = '@';
  h[1] = '!';
  h[2] = MessageTypeLetter(message);
  PutNumber(h + 4, 10, total);
  PutNumber(h + 14, 10, static_cast<uint32_t>(message.Sequence));
  PutNumber(h + 24, 5, static_cast<uint32_t>(message.Code));
  // Negative numbers travel as their unsigned value: -1 is written 4294967295 and reads back as
  // -1.
  PutNumber(h + 29, 10, static_cast<uint32_t>(message.Context));
  PutNumber(h + 39, 10, static_cast<uint32_t>(message.Extra));
  return frame;
}

uint32_t ParseHeaderNumber(std::string_view field) {
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  uint32_t value = 0;
  for (; i < field.size(); ++i) {
    // 429496729 is the largest value that can take another digit before the multiplication by ten
    // itself overflows.
    if (value > 429496729u) break;
    // Every byte counts as a digit, whatever it is; the arithmetic wraps at 2^32.
    value = value * 10u + (static_cast<uint32_t>(static_cast<unsigned char>(field[i])) - 48u);
  }
  return value;
}

utFrameHeader ReadFrameHeader(std::string_view header, std::string_view invalidFrameMessage) {
  if (header.size() < kFrameHeaderSize || header[0] != '@' || header[1] != '!')
    throw std::runtime_error(std::string(invalidFrameMessage));

  utFrameHeader result;
  result.Total = static_cast<int32_t>(ParseHeaderNumber(header.substr(4, 10)));
  switch (header[2]) {
    case 'A':
      result.Message = mxAnswerMessage::CreateBlank();
      break;
    case 'R':
      // Draws a sequence number, as every request does; the header's replaces it below.
      result.Message = mxRequestMessage::Create(0, 0, 0);
      break;
    default:
      result.Message = mxMessage::CreateBlank();
      break;
  }
  mxMessage& m = *result.Message;
  m.Sequence = static_cast<int32_t>(ParseHeaderNumber(header.substr(14, 10)));
  m.Code = static_cast<int32_t>(ParseHeaderNumber(header.substr(24, 5)));
  m.Context = static_cast<int32_t>(ParseHeaderNumber(header.substr(29, 10)));
  m.Extra = static_cast<int32_t>(ParseHeaderNumber(header.substr(39, 10)));
  // Subtracted unsigned to avoid signed overflow; a declared total of 0 gives -49.
  result.BodyLength =
      static_cast<int32_t>(static_cast<uint32_t>(result.Total) - uint32_t{kFrameHeaderSize});
  return result;
}

uint32_t FrameBodyLength(int32_t total, uint32_t maxFrameSize) {
  // Compared as signed, so a negative total counts as having no body instead of becoming a huge
  // length.
  if (total <= static_cast<int32_t>(kFrameHeaderSize)) return 0;
  if (maxFrameSize != 0 && static_cast<uint32_t>(total) > maxFrameSize)
    throw std::runtime_error("Frame too large (" + std::to_string(total) + " bytes).");
  return static_cast<uint32_t>(total) - uint32_t{kFrameHeaderSize};
}

utFrameReader::utFrameReader(std::string_view invalidFrameMessage, uint32_t maxFrameSize)
    : invalidFrameMessage_(invalidFrameMessage), maxFrameSize_(maxFrameSize) {}

size_t utFrameReader::Needed() const {
  if (state_ != State::NeedMore) return 0;
  if (!HeaderDone()) return kFrameHeaderSize - headerSize_;
  return bodyLength_ - body_.size();
}

size_t utFrameReader::Put(std::string_view bytes) {
  size_t used = 0;
  if (state_ == State::NeedMore && !HeaderDone()) {
    used = std::min(bytes.size(), kFrameHeaderSize - headerSize_);
    std::copy_n(bytes.data(), used, header_ + headerSize_);
    headerSize_ += used;
    if (HeaderDone()) HeaderComplete();
  }
  if (state_ == State::NeedMore && HeaderDone()) {
    // One call may finish the header and go on into the body; a frame of just 49 bytes takes
    // nothing here and completes at once.
    const size_t take = std::min(bytes.size() - used, Needed());
    body_.append(bytes.data() + used, take);
    used += take;
    if (Needed() == 0) BodyComplete();
  }
  return used;
}

void utFrameReader::HeaderComplete() {
  const std::string_view header(header_, kFrameHeaderSize);
  try {
    utFrameHeader frame = ReadFrameHeader(header, invalidFrameMessage_);
    total_ = frame.Total;
    bodyLength_ = FrameBodyLength(total_, maxFrameSize_);
    // Kept only after the size check has passed, so an oversized frame leaves no message behind.
    message_ = std::move(frame.Message);
    headerDecoded_ = true;
  } catch (...) {
    Fail(std::current_exception());
  }
}

void utFrameReader::BodyComplete() {
  try {
    if (bodyLength_ > 0) message_->Decode(body_);
    state_ = State::Done;
  } catch (...) {
    Fail(std::current_exception());
  }
  // The swap releases the body's memory, which clear() need not do, whether decoding worked or
  // not.
  std::string().swap(body_);
}

void utFrameReader::Fail(std::exception_ptr error) {
  error_ = std::move(error);
  state_ = State::Error;
  message_.reset();
}

std::unique_ptr<mxMessage> utFrameReader::TakeMessage() {
  // The state stays Done, so a second call answers null.
  return state_ == State::Done ? std::move(message_) : nullptr;
}

void utFrameReader::Rethrow() const {
  std::rethrow_exception(error_);
}

utFrameReceiver::utFrameReceiver(uint32_t maxFrameSize, int32_t timeoutMs, Clock::time_point start,
                                 bool keepBytes)
    : reader_(kTcpInvalidFrame, maxFrameSize), deadline_(timeoutMs, start), keepBytes_(keepBytes) {}

size_t utFrameReceiver::Put(std::string_view bytes, Clock::time_point now) {
  // Noted before Put, which may complete the header. With a total of 149, a first piece of 69
  // bytes reports the head done with 80 bytes due; its 20 body bytes are not counted again.
  const bool inBody = reader_.HeaderDone();
  const size_t used = reader_.Put(bytes);
  if (keepBytes_) bytes_.append(bytes.data(), used);
  if (inBody) {
    deadline_.BodyArrived(used, now);
  } else if (reader_.HeaderDone()) {
    deadline_.HeadDone(now, reader_.Needed());
  }
  return used;
}

std::unique_ptr<mxMessage> utFrameReceiver::Finish(std::string peer) {
  // Call only once the reader has left NeedMore, and only once per frame, because the message is
  // used below without a null check.
  if (reader_.GetState() == utFrameReader::State::Error) reader_.Rethrow();
  std::unique_ptr<mxMessage> message = reader_.TakeMessage();
  message->Peer = std::move(peer);
  return message;
}

}  // namespace ovnet
