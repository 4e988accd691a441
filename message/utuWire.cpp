// Wire text of a field tree: length-prefixed node records, no escaping. Encoding writes
// each length as a placeholder and patches it once the block is complete, so a tree is
// written in one pass into one buffer. Decoding checks every length against its enclosing
// block before it reads or allocates, so a hostile body can only fail, never overrun.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "acuStrings.h"
#include "utuFields.h"
#include "utuOutBuffer.h"

namespace ovnet {

namespace {

constexpr size_t kNumberWidth = 10;
constexpr size_t kMaxNameLength = 127;
constexpr unsigned char kNullBit = 0x80;
// Largest length a reader can take back (a number field is read as a signed 32-bit value).
constexpr size_t kMaxLength = INT32_MAX;
constexpr std::string_view kCDataOpen = "<![CDATA[";
constexpr std::string_view kCDataClose = "]]>";

// ---- encoding ----

void PrefetchObject(const void* object, size_t size) {
  const char* p = static_cast<const char*>(object);
  for (size_t line = 0; line < size; line += 64) __builtin_prefetch(p + line);
}

// The text being written, appended to out when the encoding ends.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  // The cursor, with room for n bytes after it.
  char* Room(size_t n) { return buffer_.Room(n); }
  void Advance(size_t n) { buffer_.Advance(n); }
  void Append(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    Advance(s.size());
  }
  size_t Used() const { return buffer_.Used(); }
  char* At(size_t at) { return buffer_.At(at); }
  void Finish() { buffer_.AppendTo(out_); }

 private:
  std::string& out_;
  detail::OutBuffer buffer_;
};

inline size_t Placeholder(Sink& sink) {
  static constexpr char kBlanks[kNumberWidth + 1] = "          ";
  const size_t at = sink.Used();
  // A fixed-size copy: two stores, not a call.
  std::memcpy(sink.Room(kNumberWidth), kBlanks, kNumberWidth);
  sink.Advance(kNumberWidth);
  return at;
}

[[noreturn, gnu::noinline]] void TooLong(const std::string& owner) {
  throw std::runtime_error("The wire text of '" + owner + "' exceeds " +
                           std::to_string(kMaxLength) + " bytes.");
}

// Write the length of what follows the field at at, right-aligned into its blanks.
inline void PatchNumber(Sink& sink, size_t at, const std::string& owner) {
  size_t value = sink.Used() - at - kNumberWidth;
  if (value > kMaxLength) TooLong(owner);
  // Two digits per division: four lengths are written per record.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = sink.At(at) + kNumberWidth;
  while (value >= 100) {
    const size_t pair = value % 100;
    value /= 100;
    p -= 2;
    std::memcpy(p, kPairs + 2 * pair, 2);
  }
  if (value >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * value, 2);
  } else {
    *--p = static_cast<char>('0' + value);
  }
}

void WriteLead(Sink& sink, const utValue& value, const char* kind) {
  const std::string& name = value.Name();
  if (name.size() > kMaxNameLength)
    throw std::runtime_error(std::string(kind) + " name '" + name +
                             "' is longer than 127 characters and cannot be encoded.");
  auto lead = static_cast<unsigned char>(name.size());
  if (value.IsNull()) lead |= kNullBit;
  char* p = sink.Room(1 + name.size());
  *p = static_cast<char>(lead);
  std::memcpy(p + 1, name.data(), name.size());
  sink.Advance(1 + name.size());
}

// AsText of a value that is not null; a text is copied straight from the value.
void WriteText(Sink& sink, const utValue& value) {
  if (value.IsText()) {
    sink.Append(value.Text());
  } else {
    std::string text;
    value.AppendText(text);
    sink.Append(text);
  }
}

void EncodeNode(const utField& field, Sink& sink) {
  WriteLead(sink, field, "Field");
  const size_t bodyAt = Placeholder(sink);

  // The value is written first but checked last: a "]]>" in a CDATA section of a child is
  // reported before one in the field's own value, as a writer that builds the attribute and
  // child blocks before the value does.
  const size_t valueAt = Placeholder(sink);
  bool badCData = false;
  if (!field.IsNull()) {
    if (field.IsCDATA()) {
      sink.Append(kCDataOpen);
      const size_t textAt = sink.Used();
      WriteText(sink, field);
      badCData = std::string_view(sink.At(textAt), sink.Used() - textAt).find(kCDataClose) !=
                 std::string_view::npos;
      sink.Append(kCDataClose);
    } else {
      WriteText(sink, field);
    }
  }
  PatchNumber(sink, valueAt, field.Name());

  const size_t attributesAt = Placeholder(sink);
  for (const utAttribute& attribute : field.AttributeList()) {
    WriteLead(sink, attribute, "Attribute");
    const size_t at = Placeholder(sink);
    // Attributes travel bare, whatever their CDATA mark.
    if (!attribute.IsNull()) WriteText(sink, attribute);
    PatchNumber(sink, at, attribute.Name());
  }
  PatchNumber(sink, attributesAt, field.Name());

  const size_t childrenAt = Placeholder(sink);
  const utFields& children = field.Fields();
  for (int32_t i = 0, n = children.Size(); i < n; ++i) {
    // A large tree is a walk through scattered nodes: ask for the next child while this
    // one is written, instead of waiting for each in turn.
    if (i + 1 < n) PrefetchObject(children.At(i + 1), sizeof(utField));
    EncodeNode(*static_cast<const utField*>(children.At(i)), sink);
  }
  PatchNumber(sink, childrenAt, field.Name());
  if (badCData) field.AsCDATA();  // raises the CDATA error

  PatchNumber(sink, bodyAt, field.Name());
}

// ---- decoding ----

[[noreturn, gnu::cold, gnu::noinline]] void InvalidBody(size_t index) {
  throw std::runtime_error("Invalid message body at position " + std::to_string(index + 1) + ".");
}

// Any number field: right-aligned digits are read directly; anything else goes through
// StrToInt of the (possibly cut short) field, which raises the conversion error for a field
// that is not an integer text.
[[gnu::noinline]] int64_t ReadAnyNumber(std::string_view text, size_t at) {
  if (at + kNumberWidth <= text.size()) {
    const char* p = text.data() + at;
    // Lengths are short, so most of a field is its leading blanks: skip eight at a time.
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const uint64_t nonBlank = word ^ 0x2020202020202020ull;
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little)
      i = nonBlank == 0 ? sizeof word : static_cast<size_t>(__builtin_ctzll(nonBlank)) / 8;
    while (i < kNumberWidth && p[i] == ' ') ++i;
    if (i < kNumberWidth) {
      int64_t value = 0;
      size_t j = i;
      for (; j < kNumberWidth && p[j] >= '0' && p[j] <= '9'; ++j) value = value * 10 + (p[j] - '0');
      if (j == kNumberWidth && value <= INT32_MAX) return value;
    }
  }
  const std::string_view field =
      at < text.size() ? text.substr(at, kNumberWidth) : std::string_view{};
  return StrToInt(field);
}

// The length held by the number field at text[at], which must be followed by that many
// bytes before end (end lies within text).
[[gnu::noinline]] size_t ReadAnyLength(std::string_view text, size_t at, size_t end) {
  const int64_t length = ReadAnyNumber(text, at);
  if (length < 0 || at + kNumberWidth > end ||
      static_cast<size_t>(length) > end - at - kNumberWidth)
    InvalidBody(at);
  return static_cast<size_t>(length);
}

// ReadAnyLength. Most lengths have one or two digits (eight blanks, then a blank or a digit,
// and a digit): those are read here, inline.
inline size_t ReadLength(std::string_view text, size_t at, size_t end) {
  if (at + kNumberWidth <= end) {
    const char* p = text.data() + at;
    constexpr uint64_t kBlanks = 0x2020202020202020ull;
    uint64_t head;
    std::memcpy(&head, p, sizeof head);
    const unsigned last = static_cast<unsigned char>(p[9]) - unsigned{'0'};
    const unsigned tens = static_cast<unsigned char>(p[8]) - unsigned{'0'};
    if (head == kBlanks && last <= 9 && (p[8] == ' ' || tens <= 9)) {
      const size_t length = p[8] == ' ' ? last : tens * 10 + last;
      if (length > end - at - kNumberWidth) InvalidBody(at);
      return length;
    }
  }
  return ReadAnyLength(text, at, end);
}

struct Record {
  std::string_view Name;
  bool Null;
  size_t LengthAt;  // index of the record's number field
};

// The lead byte and name of the record at text[p], with room for its number field before
// end.
Record ReadRecordHead(std::string_view text, size_t p, size_t end) {
  const auto lead = static_cast<unsigned char>(text[p]);
  const size_t n = lead & 0x7Fu;
  if (n + 1 + kNumberWidth > end - p) InvalidBody(p);
  return Record{text.substr(p + 1, n), (lead & kNullBit) != 0, p + 1 + n};
}

void DecodeAttributesIn(utField& field, std::string_view text, size_t p, size_t end) {
  while (p < end) {
    const Record record = ReadRecordHead(text, p, end);
    const size_t length = ReadLength(text, record.LengthAt, end);
    utAttribute& attribute = field.AddAttribute(record.Name);
    const size_t valueAt = record.LengthAt + kNumberWidth;
    if (!record.Null) attribute.SetAsText(text.substr(valueAt, length));
    p = valueAt + length;
  }
}

// With markEmpty (a record not marked null) the field holds at least the empty text, also
// when its body then fails; it is set once, by the value when there is one.
void DecodeBodyIn(utField& field, std::string_view text, size_t p, size_t end, int depth,
                  bool markEmpty) {
  if (p >= end) {
    if (markEmpty) field.SetAsText({});
    return;
  }

  size_t valueLength;
  try {
    valueLength = ReadLength(text, p, end);
  } catch (...) {
    if (markEmpty) field.SetAsText({});
    throw;
  }
  p += kNumberWidth;
  if (valueLength != 0) {
    field.SetAsText(text.substr(p, valueLength));
  } else if (markEmpty) {
    field.SetAsText({});
  }
  p += valueLength;

  const size_t attributesLength = ReadLength(text, p, end);
  p += kNumberWidth;
  if (attributesLength != 0) DecodeAttributesIn(field, text, p, p + attributesLength);
  p += attributesLength;

  const size_t childrenLength = ReadLength(text, p, end);
  p += kNumberWidth;
  const size_t stop = p + childrenLength;
  while (p < stop) {
    if (depth >= kMaxFieldDepth) InvalidBody(p);
    const Record record = ReadRecordHead(text, p, stop);
    const size_t bodyLength = ReadLength(text, record.LengthAt, stop);
    utField& child = field.AddField(record.Name);
    const size_t bodyAt = record.LengthAt + kNumberWidth;
    DecodeBodyIn(child, text, bodyAt, bodyAt + bodyLength, depth + 1, !record.Null);
    p = bodyAt + bodyLength;
  }
}

}  // namespace

std::string utField::Encode() const {
  std::string out;
  Sink sink(out);
  EncodeNode(*this, sink);
  sink.Finish();
  return out;
}

void utField::EncodeTo(std::string& out) const {
  // Nothing reaches out before the whole record is written: a failure leaves no half of it.
  Sink sink(out);
  EncodeNode(*this, sink);
  sink.Finish();
}

void utField::DecodeBody(std::string_view text, size_t start, size_t end) {
  if (end > text.size()) end = text.size();
  DecodeBodyIn(*this, text, start, end, 0, false);
}

void utField::DecodeAttributes(std::string_view text, size_t start, size_t end) {
  if (end > text.size()) end = text.size();
  DecodeAttributesIn(*this, text, start, end);
}

}  // namespace ovnet
