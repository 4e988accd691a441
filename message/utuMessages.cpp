/*
 * Builds messages around a field tree rooted at "SYSMSG" and moves that tree to and from wire
 * text. The Create factories draw a number from one shared counter, while blank messages carry 0.
 * Decoding handles the root's record head here and leaves the values, attributes and children
 * after it to the field's own body reader.
 */
#include "utuMessages.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace ovnet {

namespace {

// Process-wide; atomic so that messages created on several threads get distinct numbers.
std::atomic<uint32_t> g_sequence{0};

std::string InvalidBodyAt(size_t index) {
  // Positions are reported 1-based, so index 0 reads as position 1, as in the field reader's
  // errors.
  return "Invalid message body at position " + std::to_string(index + 1) + ".";
}

}  // namespace

int32_t NextSequence() {
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough because just the
  // number's uniqueness matters; past INT32_MAX the results turn negative.
  return static_cast<int32_t>(g_sequence.fetch_add(1, std::memory_order_relaxed) + 1);
}

mxMessage::mxMessage(Key, int32_t code, int32_t context, int32_t extra, int32_t sequence)
    : Code(code), Context(context), Extra(extra), Sequence(sequence) {
  root_.SetName("SYSMSG");
}

std::unique_ptr<mxMessage> mxMessage::Create(int32_t code, int32_t context, int32_t extra) {
  return std::make_unique<mxMessage>(Key(), code, context, extra, NextSequence());
}

std::unique_ptr<mxMessage> mxMessage::CreateBlank() {
  return std::make_unique<mxMessage>(Key(), 0, 0, 0, 0);
}

std::unique_ptr<mxRequestMessage> mxRequestMessage::Create(int32_t code, int32_t context,
                                                           int32_t extra) {
  return std::make_unique<mxRequestMessage>(Key(), code, context, extra, NextSequence());
}

std::unique_ptr<mxRequestMessage> mxRequestMessage::CreateBlank() {
  return std::make_unique<mxRequestMessage>(Key(), 0, 0, 0, 0);
}

std::unique_ptr<mxAnswerMessage> mxAnswerMessage::Create(int32_t code, int32_t context,
                                                         int32_t extra) {
  return std::make_unique<mxAnswerMessage>(Key(), code, context, extra, NextSequence());
}

std::unique_ptr<mxAnswerMessage> mxAnswerMessage::CreateBlank() {
  return std::make_unique<mxAnswerMessage>(Key(), 0, 0, 0, 0);
}

std::string mxMessage::Encode() const {
  return root_.Encode();
}

void mxMessage::Decode(std::string_view text, size_t start, size_t end) {
  if (end > text.size()) end = text.size();
  // A record needs far more than one byte; a body of one byte or less carries nothing.
  if (start >= end || end - start <= 1) return;
  // The low seven bits give the name length, the top bit marks null: 0x06 is a six-byte name with
  // a value, and with start 0 its body begins at 1 + 6 + 10 = 17.
  const auto lead = static_cast<unsigned char>(text[start]);
  const size_t n = lead & 0x7Fu;
  if (n > end - start - 1) throw std::runtime_error(InvalidBodyAt(start));
  root_.SetName(text.substr(start + 1, n));
  // DecodeBody does not set an empty text itself, so a non-null root gets it here first.
  if ((lead & 0x80u) == 0) root_.SetAsText({});
  // The root's own body length is not used: its body runs to the end of the block.
  const size_t body = start + 1 + n + 10;
  if (body < end) root_.DecodeBody(text, body, end);
}

void mxMessage::SetSignalName(std::string_view text) {
  utAttribute* attribute = root_.FindAttribute("SignalName");
  if (!attribute) attribute = &root_.AddAttribute("SignalName");
  attribute->SetAsText(text);
}

// The class decides the letter, not Code, so blank messages get theirs too.
char MessageTypeLetter(const mxMessage& message) {
  if (dynamic_cast<const mxAnswerMessage*>(&message)) return 'A';
  if (dynamic_cast<const mxRequestMessage*>(&message)) return 'R';
  return 'M';
}

}  // namespace ovnet
