#include "utuFrame.h"

#include <stdexcept>
#include <string>

namespace ovnet {

namespace {

constexpr int32_t kMaxCode = 99999;

// Write value right-aligned and blank-padded into the width characters at p.
void PutNumber(char* p, size_t width, uint32_t value) {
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

  char* h = frame.data();
  h[0] = '@';
  h[1] = '!';
  h[2] = MessageTypeLetter(message);
  PutNumber(h + 4, 10, total);
  PutNumber(h + 14, 10, static_cast<uint32_t>(message.Sequence));
  PutNumber(h + 24, 5, static_cast<uint32_t>(message.Code));
  PutNumber(h + 29, 10, static_cast<uint32_t>(message.Context));
  PutNumber(h + 39, 10, static_cast<uint32_t>(message.Extra));
  return frame;
}

uint32_t ParseHeaderNumber(std::string_view field) {
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  uint32_t value = 0;
  for (; i < field.size(); ++i) {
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
  result.BodyLength =
      static_cast<int32_t>(static_cast<uint32_t>(result.Total) - uint32_t{kFrameHeaderSize});
  return result;
}

}  // namespace ovnet
