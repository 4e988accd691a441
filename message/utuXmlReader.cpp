// The XML reader: a small hand-written reader for the subset of XML the system uses (an
// optional declaration, nested elements with attributes, element text or one CDATA
// section, comments before start tags). Texts are Windows-1252 bytes; the declared
// encoding is not interpreted. The cursor lives in a reader object for one LoadXML call.

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "acuStrings.h"
#include "utuFields.h"

namespace ovnet {

namespace {

constexpr size_t npos = std::string_view::npos;

// The first c in [p, end), or end; the bytes up to limit (>= end) may be read. Every step
// of the reader is such a search, most over a few bytes of a tag and some over a long
// text: 16 bytes at a time where we can, and never a library call.
inline const char* Scan(const char* p, const char* end, const char* limit, char c) {
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  while (limit - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(v, needle));
    if (hits != 0) {
      const char* hit = p + __builtin_ctz(static_cast<unsigned>(hits));
      return hit < end ? hit : end;
    }
    p += 16;
    if (p >= end) return end;
  }
#endif
  while (p < end && *p != c) ++p;
  return p;
}

// The first c in [p, end), or end, where end is the end of the text: the search for the
// next "<" after a text or a tag, with nothing to check but the text's end.
inline const char* ScanToEnd(const char* p, const char* end, char c) {
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(v, needle));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  while (p < end && *p != c) ++p;
  return p;
}

// The first delimiter in [p, end), or end, where the bytes up to limit (>= end) may be
// read; entities is set when an "&" comes before it. An attribute value's end and whether
// it needs decoding, in one pass.
inline const char* ScanValue(const char* p, const char* end, const char* limit, char delimiter,
                             bool& entities) {
#if defined(__SSE2__)
  const __m128i close = _mm_set1_epi8(delimiter);
  const __m128i amp = _mm_set1_epi8('&');
  while (limit - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned inside = end - p >= 16 ? 0xFFFFu : (1u << (end - p)) - 1;
    const auto closes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, close))) & inside;
    auto amps = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, amp))) & inside;
    if (closes != 0) {
      entities = entities || (amps & ((closes & (0u - closes)) - 1)) != 0;
      return p + __builtin_ctz(closes);
    }
    entities = entities || amps != 0;
    p += 16;
    if (p >= end) return end;
  }
#endif
  for (; p < end && *p != delimiter; ++p) entities = entities || *p == '&';
  return p;
}

// s.find(c, from); s lies in a text that ends at limit.
inline size_t IndexOf(std::string_view s, char c, size_t from, const char* limit) {
  const char* end = s.data() + s.size();
  const char* p = Scan(s.data() + from, end, limit, c);
  return p == end ? npos : static_cast<size_t>(p - s.data());
}

// Trim, without the call when there is nothing to trim (the usual case).
inline std::string_view Trimmed(std::string_view s) {
  if (!s.empty() && static_cast<unsigned char>(s.front()) > 32 &&
      static_cast<unsigned char>(s.back()) > 32)
    return s;
  return Trim(s);
}

// The seven entity references of attribute values, decoded in one pass with the result
// of replacing "&lt;", "&gt;", "&amp;", "&apos;", "&quot;", "&ldquo;", "&rdquo;" one after
// another: an "&" that "&amp;" produced may still start one of the last four.
std::string DecodeAttributeEntities(std::string_view v) {
  struct Entity {
    std::string_view Name;  // without the "&"
    char Char;
  };
  static constexpr Entity kLate[] = {
      {"apos;", '\''}, {"quot;", '"'}, {"ldquo;", '\x93'}, {"rdquo;", '\x94'}};

  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  for (;;) {
    const size_t amp = v.find('&', i);
    if (amp == npos) break;
    out.append(v.substr(i, amp - i));
    const std::string_view rest = v.substr(amp + 1);
    if (rest.starts_with("lt;")) {
      out += '<';
      i = amp + 4;
      continue;
    }
    if (rest.starts_with("gt;")) {
      out += '>';
      i = amp + 4;
      continue;
    }
    // after: where the text following this "&" (given or produced by "&amp;") begins.
    const size_t after = rest.starts_with("amp;") ? amp + 5 : amp + 1;
    const std::string_view tail = v.substr(after);
    char c = '&';
    size_t used = 0;
    for (const Entity& e : kLate) {
      if (tail.starts_with(e.Name)) {
        c = e.Char;
        used = e.Name.size();
        break;
      }
    }
    out += c;
    i = after + used;
  }
  out.append(v.substr(i));
  return out;
}

class XmlReader {
 public:
  explicit XmlReader(std::string_view text)
      : text_(text), end_(text.data() + text.size()), at_(text.data()) {}

  // Read the document into target; every error but the declaration's is decorated with
  // an excerpt and the position.
  void ReadDocument(utField& target) {
    const char* lt = ScanToEnd(at_, end_, '<');
    if (lt != end_ && At(lt, "<?xml")) {
      const char* close = Find(lt, "?>");
      if (close == nullptr) throw std::runtime_error("Missing ?> in xml declaration.");
      at_ = close + 2;
    }
    try {
      ReadRoot(target);
    } catch (const std::exception& e) {
      throw std::runtime_error(Decorate(e.what()));
    }
  }

 private:
  [[noreturn]] static void Fail(std::string message) { throw std::runtime_error(message); }

  // The first s at or after p, or nullptr.
  const char* Find(const char* p, std::string_view s) const {
    const size_t i = text_.find(s, static_cast<size_t>(p - text_.data()));
    return i == npos ? nullptr : text_.data() + i;
  }
  // Whether s stands at p, which lies in the text.
  bool At(const char* p, std::string_view s) const {
    // Tested before tags and texts: the second byte settles most of them.
    return end_ - p > 1 && p[1] == s[1] && static_cast<size_t>(end_ - p) >= s.size() &&
           std::memcmp(p, s.data(), s.size()) == 0;
  }
  // Whether the tag whose "<" is at lt is an end tag.
  bool IsEndTag(const char* lt) const { return end_ - lt > 1 && lt[1] == '/'; }

  // The message with an excerpt around the position and the position itself (1-based; 0
  // after a failed search for "<").
  std::string Decorate(const char* message) const {
    const size_t pos = at_ == nullptr ? 0 : static_cast<size_t>(at_ - text_.data()) + 1;
    std::string m = message;
    m += " near ";
    const size_t start = pos >= 21 ? pos - 20 : 1;
    if (start <= text_.size()) m.append(text_.substr(start - 1, 50));
    m += "Error position=";
    m += std::to_string(pos);
    return m;
  }

  // The root element fills target; nested elements are read with a depth count and the
  // fields' parents, so deep documents cannot exhaust the call stack.
  void ReadRoot(utField& target) {
    const char* lt = NextTag();
    if (IsEndTag(lt)) {  // a document that starts with an end tag is read as empty
      TagEnd(lt);
      return;
    }
    bool selfClosed = false;
    utField* node = ReadStartTag(nullptr, target, lt, selfClosed);
    if (selfClosed) return;
    ReadText(*node);
    size_t depth = 1;
    while (depth != 0) {
      lt = NextTag();
      if (IsEndTag(lt)) {
        ReadEndTag(*node, lt);
        if (--depth != 0) node = node->Parent();
        continue;
      }
      utField* child = ReadStartTag(node, target, lt, selfClosed);
      if (depth > static_cast<size_t>(kMaxFieldDepth)) {
        Fail("Elements nested deeper than " + std::to_string(kMaxFieldDepth) + " levels");
      }
      if (!selfClosed) {
        ReadText(*child);
        node = child;
        ++depth;
      }
    }
  }

  // The "<" of the next tag, past one comment before it; the position is left on it.
  [[gnu::always_inline]] const char* NextTag() {
    // After a text the reader stands on it already.
    const char* lt = at_ != end_ && *at_ == '<' ? at_ : ScanToEnd(at_, end_, '<');
    if (lt == end_) MissingLessThan();
    at_ = lt;
    if (At(lt, "<!--")) lt = PastComment(lt);
    return lt;
  }
  [[gnu::noinline]] const char* PastComment(const char* lt) {
    const char* close = Find(lt, "-->");
    if (close == nullptr) Fail("Missing comment terminator -->");
    lt = ScanToEnd(close + 3, end_, '<');
    if (lt == end_) MissingLessThan();
    at_ = lt;
    return lt;
  }
  [[noreturn, gnu::noinline]] void MissingLessThan() {
    at_ = nullptr;
    Fail("Missing <");
  }

  // The ">" that ends the tag whose "<" is at lt (the position).
  const char* TagEnd(const char* lt) const {
    const char* gt = ScanToEnd(lt + 1, end_, '>');
    if (gt == end_) Fail("Missing >");
    return gt;
  }

  // The first ">" at or after p, or end_, and the first blank before it, or nullptr: one
  // pass over a tag finds where it ends and where its name ends.
  [[gnu::always_inline]] void ScanTag(const char* p, const char*& gt, const char*& blank) const {
    blank = nullptr;
#if defined(__SSE2__)
    const __m128i close = _mm_set1_epi8('>');
    const __m128i space = _mm_set1_epi8(' ');
    for (; end_ - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const auto closes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, close)));
      auto blanks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space)));
      if (closes != 0) blanks &= (closes & (0u - closes)) - 1;  // those before the ">"
      if (blank == nullptr && blanks != 0) blank = p + __builtin_ctz(blanks);
      if (closes != 0) {
        gt = p + __builtin_ctz(closes);
        return;
      }
    }
#endif
    for (; p != end_ && *p != '>'; ++p)
      if (*p == ' ' && blank == nullptr) blank = p;
    gt = p;
  }

  // The start tag at lt as a new node (the target when parent is null).
  [[gnu::always_inline]] utField* ReadStartTag(utField* parent, utField& target, const char* lt,
                                               bool& selfClosed) {
    const char* gt;
    const char* blank;
    ScanTag(lt + 1, gt, blank);
    if (gt == end_) Fail("Missing >");
    at_ = gt + 1;
    selfClosed = gt[-1] == '/';
    if (selfClosed || blank != nullptr) return ReadFullTag(parent, target, {lt + 1, gt}, blank);
    const std::string_view name{lt + 1, static_cast<size_t>(gt - lt - 1)};
    if (parent == nullptr) {
      target.SetName(name);
      return &target;
    }
    return &parent->AddField(name);
  }

  // A start tag with attributes or a closing "/": tag is what lies between "<" and ">",
  // blank its first " " or nullptr.
  [[gnu::noinline]] utField* ReadFullTag(utField* parent, utField& target, std::string_view tag,
                                         const char* blank) {
    if (tag.ends_with('/')) {
      // The blank found may lie in what trimming drops: look again in the trimmed tag.
      tag = Trimmed(tag.substr(0, tag.size() - 1));
      const char* tagEnd = tag.data() + tag.size();
      blank = Scan(tag.data(), tagEnd, end_, ' ');
      if (blank == tagEnd) blank = nullptr;
    }
    std::string_view name = tag;
    std::string_view attributes;
    if (blank != nullptr) {
      name = {tag.data(), static_cast<size_t>(blank - tag.data())};
      attributes = Trimmed({blank + 1, static_cast<size_t>(tag.data() + tag.size() - blank - 1)});
    }
    utField* node = &target;
    if (parent != nullptr) {
      node = &parent->AddField(name);
    } else {
      target.SetName(name);
    }
    if (!attributes.empty()) ReadAttributes(*node, attributes, end_);
    return node;
  }

  // Element text or one CDATA section, up to the next "<".
  [[gnu::always_inline]] void ReadText(utField& node) {
    const char* lt = ScanToEnd(at_, end_, '<');
    if (lt == end_) Fail("Expected < when parsing text");
    if (At(lt, "<![CDATA[")) {
      ReadCData(node, lt);
      return;
    }
    node.SetAsText(Trimmed({at_, static_cast<size_t>(lt - at_)}));
    at_ = lt;
  }
  [[gnu::noinline]] void ReadCData(utField& node, const char* lt) {
    at_ = lt + 9;
    const char* close = Find(at_, "]]>");
    if (close == nullptr) Fail("Expected ]]> when parsing CDATA section");
    node.SetAsText(Trimmed({at_, static_cast<size_t>(close - at_)}));
    node.SetCDATA(true);
    at_ = close + 3;
  }

  // The end tag at lt (the position), which must name node exactly.
  [[gnu::always_inline]] void ReadEndTag(const utField& node, const char* lt) {
    const std::string& expected = node.Name();
    // Names read here hold no ">", so a match followed by one is the whole tag.
    const size_t n = expected.size();
    if (static_cast<size_t>(end_ - lt) > n + 2 && lt[n + 2] == '>' &&
        detail::SameName({lt + 2, n}, expected)) {
      at_ = lt + n + 3;
      return;
    }
    ReadOtherEndTag(expected, lt);
  }
  [[gnu::noinline]] void ReadOtherEndTag(const std::string& expected, const char* lt) {
    const char* gt = TagEnd(lt);
    const std::string_view name{lt + 2, static_cast<size_t>(gt - lt - 2)};
    if (!detail::SameName(name, expected)) {
      std::string m = "Opening and closing tags don't match ";
      m += expected;
      m += ' ';
      m += name;
      Fail(std::move(m));
    }
    at_ = gt + 1;
  }

  // name="value" or name='value' pairs; s is walked with an index, never shortened.
  static void ReadAttributes(utField& node, std::string_view s, const char* limit) {
    size_t i = 0;
    while (i < s.size()) {
      const size_t eq = IndexOf(s, '=', i, limit);
      if (eq == npos) Fail("missing = when parsing attributes");
      size_t open = eq + 1;
      while (open < s.size() && s[open] == ' ') ++open;
      if (open >= s.size() || (s[open] != '"' && s[open] != '\'')) {
        Fail("missing value delimiter when parsing attributes");
      }
      const char delimiter = s[open];
      bool entities = false;
      const char* sEnd = s.data() + s.size();
      const char* closing = ScanValue(s.data() + open + 1, sEnd, limit, delimiter, entities);
      const size_t close = closing == sEnd ? npos : static_cast<size_t>(closing - s.data());
      if (close == npos) {
        std::string m = "Expected closing ";
        m += delimiter;
        m += " when parsing attributes";
        Fail(std::move(m));
      }
      const std::string_view value = s.substr(open + 1, close - open - 1);
      while (s[i] == ' ') ++i;  // the blank after the value before: no call to trim it
      utAttribute& a = node.AddAttribute(Trimmed(s.substr(i, eq - i)));
      if (entities) {
        a.SetAsText(DecodeAttributeEntities(value));
      } else {
        a.SetAsText(value);
      }
      i = close + 1;
    }
  }

  std::string_view text_;
  const char* end_;
  const char* at_;  // the position; nullptr after a failed search for "<"
};

}  // namespace

void utField::LoadXML(std::string_view text, bool clear) {
  if (clear) {
    ClearFields();
    ClearAttributes();
  }
  Rename({});  // directly (no name check): the document's name is set through SetName
  SetAsText("");
  XmlReader(text).ReadDocument(*this);
}

}  // namespace ovnet
