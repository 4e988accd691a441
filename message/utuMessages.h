#pragma once
// Messages: four header numbers and a field tree. The process-wide sequence counter is
// atomic so numbers stay unique across threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "acuExport.h"
#include "utuFields.h"

namespace ovnet {

// Increment the process-wide sequence counter and answer its new value (1 first).
OVNET_API int32_t NextSequence();

class OVNET_API mxMessage : public acObject {
 public:
  // A message with these numbers and the next sequence number; Root is named "SYSMSG".
  static std::unique_ptr<mxMessage> Create(int32_t code, int32_t context, int32_t extra);
  // A message with all numbers 0 and Root named "SYSMSG"; the counter is not touched.
  static std::unique_ptr<mxMessage> CreateBlank();

  mxMessage(const mxMessage&) = delete;
  mxMessage& operator=(const mxMessage&) = delete;

  utField& Root() { return root_; }
  const utField& Root() const { return root_; }

  // The wire text of Root (the frame body).
  std::string Encode() const;
  // Fill Root from a received body (0-based positions, end exclusive); raises what the
  // body reader raises and keeps what was decoded before.
  void Decode(std::string_view text, size_t start, size_t end);
  void Decode(std::string_view body) { Decode(body, 0, body.size()); }

  // Set Root's SignalName attribute (added when absent) with SetAsText.
  void SetSignalName(std::string_view text);

  int32_t Code = 0;
  int32_t Context = 0;
  int32_t Extra = 0;
  int32_t Sequence = 0;
  std::string Peer;  // address the message came from; empty for local messages

 protected:
  // Only the factories can make a Key, so only they construct messages (through
  // std::make_unique, which needs a public constructor).
  struct Key {
    explicit Key() = default;
  };

 public:
  // For the factories: the numbers as given, Root named "SYSMSG".
  mxMessage(Key, int32_t code, int32_t context, int32_t extra, int32_t sequence);

 private:
  utField root_;
};

class OVNET_API mxRequestMessage : public mxMessage {
 public:
  static std::unique_ptr<mxRequestMessage> Create(int32_t code, int32_t context, int32_t extra);
  static std::unique_ptr<mxRequestMessage> CreateBlank();
  using mxMessage::mxMessage;
};

class OVNET_API mxAnswerMessage : public mxMessage {
 public:
  static std::unique_ptr<mxAnswerMessage> Create(int32_t code, int32_t context, int32_t extra);
  static std::unique_ptr<mxAnswerMessage> CreateBlank();
  using mxMessage::mxMessage;
};

// The frame type letter of a message: 'A' for answers, 'R' for requests, else 'M'.
OVNET_API char MessageTypeLetter(const mxMessage& message);

}  // namespace ovnet
