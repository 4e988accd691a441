#pragma once
// The 49-byte frame header shared by every link: "@!", type letter, blank, total length,
// Sequence, Code, Context, Extra, then the body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "acuExport.h"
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

}  // namespace ovnet
