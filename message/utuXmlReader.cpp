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
  explicit XmlReader(std::string_view text) : text_(text) {}

  // Read the document into target; every error but the declaration's is decorated with
  // an excerpt and the position.
  void ReadDocument(utField& target) {
    const size_t lt = Find('<', 1);
    if (lt != 0 && At(lt, "<?xml")) {
      const size_t end = Find("?>", lt);
      if (end == 0) throw std::runtime_error("Missing ?> in xml declaration.");
      pos_ = end + 2;
    }
    try {
      ReadRoot(target);
    } catch (const std::exception& e) {
      throw std::runtime_error(Decorate(e.what()));
    }
  }

 private:
  [[noreturn]] static void Fail(std::string message) { throw std::runtime_error(message); }

  // 1-based place of the first c at or after the 1-based from, or 0.
  size_t Find(char c, size_t from) const {
    if (from > text_.size()) return 0;
    if (text_[from - 1] == c) return from;  // often the reader stands on it already
    const char* end = text_.data() + text_.size();
    const char* p = Scan(text_.data() + from - 1, end, end, c);
    return p == end ? 0 : static_cast<size_t>(p - text_.data()) + 1;
  }
  size_t Find(std::string_view s, size_t from) const {
    const size_t i = text_.find(s, from - 1);
    return i == npos ? 0 : i + 1;
  }
  // The end of the text: searches within it may read up to here.
  const char* Limit() const { return text_.data() + text_.size(); }
  // Whether s stands at the 1-based place at.
  bool At(size_t at, std::string_view s) const {
    // Tested before every tag: the second byte settles most of them.
    if (at >= text_.size() || text_[at] != s[1]) return false;
    return text_.size() - (at - 1) >= s.size() &&
           std::memcmp(text_.data() + at - 1, s.data(), s.size()) == 0;
  }
  // The text strictly between the 1-based places from and to.
  std::string_view Between(size_t from, size_t to) const {
    return {text_.data() + from, to - from - 1};
  }

  std::string Decorate(const char* message) const {
    std::string m = message;
    m += " near ";
    const size_t start = pos_ >= 21 ? pos_ - 20 : 1;
    if (start <= text_.size()) m.append(text_.substr(start - 1, 50));
    m += "Error position=";
    m += std::to_string(pos_);
    return m;
  }

  // The root element fills target; nested elements are read with an explicit stack of
  // open elements, so deep documents cannot exhaust the call stack.
  void ReadRoot(utField& target) {
    bool selfClosed = false;
    utField* node = ReadStartTag(nullptr, target, selfClosed);
    if (node == nullptr || selfClosed) return;
    ReadText(*node);
    std::vector<utField*> open{node};
    while (!open.empty()) {
      utField* child = ReadStartTag(open.back(), target, selfClosed);
      if (child == nullptr) {
        ReadEndTag(*open.back());
        open.pop_back();
      } else if (open.size() > static_cast<size_t>(kMaxFieldDepth)) {
        Fail("Elements nested deeper than " + std::to_string(kMaxFieldDepth) + " levels");
      } else if (!selfClosed) {
        ReadText(*child);
        open.push_back(child);
      }
    }
  }

  // The next start tag as a new node (the target when parent is null), or nullptr when
  // an end tag comes next (the position then stays on its "<").
  utField* ReadStartTag(utField* parent, utField& target, bool& selfClosed) {
    size_t lt = Find('<', pos_);
    pos_ = lt;
    if (lt == 0) Fail("Missing <");
    if (At(lt, "<!--")) {
      const size_t end = Find("-->", pos_);
      if (end == 0) Fail("Missing comment terminator -->");
      lt = Find('<', end + 3);
      pos_ = lt;
      if (lt == 0) Fail("Missing <");
    }
    const size_t gt = Find('>', pos_);
    if (gt == 0) Fail("Missing >");
    std::string_view tag = Between(lt, gt);
    if (tag.starts_with('/')) {
      endTagGt_ = gt;
      return nullptr;
    }
    pos_ = gt + 1;

    selfClosed = tag.ends_with('/');
    if (selfClosed) tag = Trimmed(tag.substr(0, tag.size() - 1));
    std::string_view name = tag;
    std::string_view attributes;
    const char* tagEnd = tag.data() + tag.size();
    if (const char* space = Scan(tag.data(), tagEnd, Limit(), ' '); space != tagEnd) {
      name = {tag.data(), static_cast<size_t>(space - tag.data())};
      attributes = Trimmed({space + 1, static_cast<size_t>(tagEnd - space - 1)});
    }

    utField* node = &target;
    if (parent != nullptr) {
      node = &parent->AddField(name);
    } else {
      target.SetName(name);
    }
    if (!attributes.empty()) ReadAttributes(*node, attributes, Limit());
    return node;
  }

  // Element text or one CDATA section, up to the next "<".
  void ReadText(utField& node) {
    const size_t lt = Find('<', pos_);
    if (lt == 0) Fail("Expected < when parsing text");
    if (At(lt, "<![CDATA[")) {
      pos_ = lt + 9;
      const size_t end = Find("]]>", pos_);
      if (end == 0) Fail("Expected ]]> when parsing CDATA section");
      node.SetAsText(Trimmed({text_.data() + pos_ - 1, end - pos_}));
      node.SetCDATA(true);
      pos_ = end + 3;
    } else {
      node.SetAsText(Trimmed({text_.data() + pos_ - 1, lt - pos_}));
      pos_ = lt;
    }
  }

  // The end tag of node, which must name it exactly; ReadStartTag found it and left the
  // position on its "<".
  void ReadEndTag(const utField& node) {
    const size_t lt = pos_;
    const size_t gt = endTagGt_;
    const std::string_view name = Between(lt + 1, gt);
    if (!detail::SameName(name, node.Name())) {
      std::string m = "Opening and closing tags don't match ";
      m += node.Name();
      m += ' ';
      m += name;
      Fail(std::move(m));
    }
    pos_ = gt + 1;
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
      const size_t close = IndexOf(s, delimiter, open + 1, limit);
      if (close == npos) {
        std::string m = "Expected closing ";
        m += delimiter;
        m += " when parsing attributes";
        Fail(std::move(m));
      }
      const std::string_view value = s.substr(open + 1, close - open - 1);
      utAttribute& a = node.AddAttribute(Trimmed(s.substr(i, eq - i)));
      if (IndexOf(value, '&', 0, limit) != npos) {
        a.SetAsText(DecodeAttributeEntities(value));
      } else {
        a.SetAsText(value);
      }
      i = close + 1;
    }
  }

  std::string_view text_;
  size_t pos_ = 1;       // 1-based; 0 after a failed search for "<"
  size_t endTagGt_ = 0;  // 1-based place of the ">" of the end tag ReadStartTag stopped at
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
