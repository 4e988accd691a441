// XML text of a field tree: one element per field, written depth-first into one buffer.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utuFields.h"
#include "utuOutBuffer.h"

namespace ovnet {

namespace {

constexpr size_t kStreamSize = 131072;

// The entity reference that replaces a byte (empty: the byte stays), padded so that it is
// always copied as 8 bytes. Since "&" is replaced by "&amp;", every special byte becomes
// exactly one reference, as with the replacements done one after another.
struct Entity {
  char Bytes[8];
  uint8_t Size;
};
using EntityTable = std::array<Entity, 256>;

constexpr Entity MakeEntity(std::string_view text) {
  Entity e{};
  for (size_t i = 0; i < text.size(); ++i) e.Bytes[i] = text[i];
  e.Size = static_cast<uint8_t>(text.size());
  return e;
}

constexpr EntityTable MakeTextTable() {
  EntityTable t{};
  t['&'] = MakeEntity("&amp;");
  t['<'] = MakeEntity("&lt;");
  return t;
}

constexpr EntityTable MakeAttributeTable() {
  EntityTable t{};
  t['&'] = MakeEntity("&amp;");
  t['"'] = MakeEntity("&quot;");
  t[0x93] = MakeEntity("&ldquo;");
  t[0x94] = MakeEntity("&rdquo;");
  t['<'] = MakeEntity("&lt;");
  t['>'] = MakeEntity("&gt;");
  t['\''] = MakeEntity("&apos;");
  return t;
}

constexpr EntityTable kTextTable = MakeTextTable();
constexpr EntityTable kAttributeTable = MakeAttributeTable();
// The longest reference: the bytes a text may grow by, per byte.
constexpr size_t kMaxEntity = 7;
// Texts are replaced in pieces of this size, so that the room made for one stays small.
constexpr size_t kPiece = 4096;

// Copy n bytes as a few fixed-size moves (overlapping when n is no multiple of them)
// instead of a library call: names are short. Writes stay within to[0, max(n, 16)).
inline void CopyBytes(char* to, const char* from, size_t n) {
  auto move = [&](auto piece, size_t at) {
    std::memcpy(&piece, from + at, sizeof piece);
    std::memcpy(to + at, &piece, sizeof piece);
  };
  if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) move(std::array<char, 16>{}, i);
    move(std::array<char, 16>{}, n - 16);
  } else if (n >= 8) {
    move(uint64_t{}, 0);
    move(uint64_t{}, n - 8);
  } else if (n >= 4) {
    move(uint32_t{}, 0);
    move(uint32_t{}, n - 4);
  } else if (n != 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Writes elements through a cursor of its own, synchronised with the buffer whenever more
// room is asked for.
class XmlSink {
 public:
  XmlSink(std::string& out, int options)
      : out_(out),
        indent_((options & xoIndent) != 0),
        fullEmpty_((options & xoFullEmptyTags) != 0) {}
  // What was written reaches the string also when a CDATA text stops the writing; an
  // allocation failure then leaves the string as it was, since an error is on its way.
  ~XmlSink() {
    try {
      Finish();
    } catch (const std::bad_alloc&) {
    }
  }
  XmlSink(const XmlSink&) = delete;
  XmlSink& operator=(const XmlSink&) = delete;

  // Append what was written to the string.
  void Finish() {
    if (at_ == nullptr) return;
    buffer_.SetCursor(at_);
    buffer_.AppendTo(out_);
    at_ = nullptr;
  }

  void Element(const utField& field, int depth) {
    const std::string& name = field.Name();
    const bool hasChildren = field.HasFields();
    const size_t indent = indent_ ? 2 * static_cast<size_t>(depth) : 0;

    Room(indent + name.size() + 24);
    Spaces(indent);
    *at_++ = '<';
    Put(name);
    for (const utAttribute& a : field.AttributeList()) {
      Room(a.Name().size() + 24);
      *at_++ = ' ';
      Put(a.Name());
      Put("=\"");
      Value(a, kAttributeTable);
      Room(24);
      *at_++ = '"';
    }

    // Room for "/>", ">" and a line end remains from the attribute's or the tag's.
    if (field.IsNull() && !hasChildren) {
      if (!fullEmpty_) {
        Put("/>");
        LineEnd();
        return;
      }
      *at_++ = '>';
    } else {
      *at_++ = '>';
      if (field.IsCDATA()) {
        const std::string section = field.AsCDATA();
        Room(section.size());
        Put(section);
      } else {
        Value(field, kTextTable);
      }
    }

    if (hasChildren) {
      Room(2);
      LineEnd();
      for (const utField& child : field.Children()) Element(child, depth + 1);
      Room(indent + 16);
      Spaces(indent);
    }
    // Reached only for full empty tags, a value or children: each gets its end tag.
    Room(name.size() + 24);
    Put("</");
    Put(name);
    *at_++ = '>';
    LineEnd();
  }

 private:
  // Room for n more bytes, and 16 beyond them for the fixed-size moves.
  void Room(size_t n) {
    if (at_ != nullptr) buffer_.SetCursor(at_);
    at_ = buffer_.Room(n + 16);
  }

  // These write into room already made.
  void Put(std::string_view s) {
    CopyBytes(at_, s.data(), s.size());
    at_ += s.size();
  }
  void Spaces(size_t n) {
    if (n <= 16) {
      std::memset(at_, ' ', 16);  // a fixed-size store; the rest is overwritten
    } else {
      std::memset(at_, ' ', n);
    }
    at_ += n;
  }
  void LineEnd() {
    if (!indent_) return;
    *at_++ = '\r';
    *at_++ = '\n';
  }

  // AsText of a value with the replacements, without a copy for text values.
  void Value(const utValue& value, const EntityTable& table) {
    if (value.IsText()) {
      Replaced(value.Text(), table);
    } else if (!value.IsNull()) {
      Replaced(value.AsText(), table);
    }
  }

  void Replaced(std::string_view text, const EntityTable& table) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end) {
      const char* stop = p + std::min(static_cast<size_t>(end - p), kPiece);
      Room(static_cast<size_t>(stop - p) * kMaxEntity);
      p = ReplacedPiece(p, stop, table);
    }
  }

  // Copy [p, stop) with each special byte replaced; returns stop.
  const char* ReplacedPiece(const char* p, const char* stop, const EntityTable& table) {
    char* out = at_;
#if defined(__SSE2__)
    // Element texts are long and rarely hold a special byte: 16 bytes at a time are
    // copied whole, up to the first special one.
    if (&table == &kTextTable) {
      const __m128i amp = _mm_set1_epi8('&');
      const __m128i lt = _mm_set1_epi8('<');
      while (stop - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        const int hits =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)));
        if (hits == 0) {
          p += 16;
          out += 16;
          continue;
        }
        const int k = __builtin_ctz(static_cast<unsigned>(hits));
        p += k;
        out += k;
        out = PutEntity(out, table[static_cast<unsigned char>(*p++)]);
      }
    }
#endif
    for (; p != stop; ++p) {
      const Entity& e = table[static_cast<unsigned char>(*p)];
      if (e.Size == 0) {
        *out++ = *p;
      } else {
        out = PutEntity(out, e);
      }
    }
    at_ = out;
    return stop;
  }

  static char* PutEntity(char* out, const Entity& e) {
    std::memcpy(out, e.Bytes, sizeof e.Bytes);
    return out + e.Size;
  }

  std::string& out_;
  detail::OutBuffer buffer_;
  char* at_ = nullptr;  // where the next byte goes; nullptr before the first room
  const bool indent_;
  const bool fullEmpty_;
};

}  // namespace

std::string utField::GetXML(int options, utXMLDeclaration kind, std::string_view stylesheet) const {
  std::string stream;
  stream.reserve(kStreamSize);
  if ((options & xoNoDeclaration) == 0) {
    stream += kind == xdLatin1 ? "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                               : "<?xml version=\"1.0\"?>";
    stream += "\r\n";
    if (!stylesheet.empty()) {
      stream += "<?xml-stylesheet type=\"text/xsl\" href=\"";
      stream += stylesheet;
      stream += "\"?>";
      stream += "\r\n";
    }
  }
  WriteXML(0, stream, options);
  return stream;
}

void utField::WriteXML(int depth, std::string& stream, int options) const {
  XmlSink sink(stream, options);
  sink.Element(*this, depth);
  sink.Finish();
}

}  // namespace ovnet
