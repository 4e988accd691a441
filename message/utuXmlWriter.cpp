// XML text of a field tree: one element per field, written depth-first into one buffer.

#include <array>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utuFields.h"

namespace ovnet {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr size_t kStreamSize = 131072;

// Replacement of each byte (empty: the byte stays). One pass over the text applies the
// whole table; since "&" is replaced by "&amp;", every special byte becomes exactly one
// entity reference, as with the replacements done one after another.
using ReplaceTable = std::array<std::string_view, 256>;

constexpr ReplaceTable MakeTextTable() {
  ReplaceTable t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  return t;
}

constexpr ReplaceTable MakeAttributeTable() {
  ReplaceTable t{};
  t['&'] = "&amp;";
  t['"'] = "&quot;";
  t[0x93] = "&ldquo;";
  t[0x94] = "&rdquo;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['\''] = "&apos;";
  return t;
}

constexpr ReplaceTable kTextTable = MakeTextTable();
constexpr ReplaceTable kAttributeTable = MakeAttributeTable();

// First byte of [p, end) that the table replaces, or end. Element texts are long and
// rarely hold a special byte, so they are scanned 16 bytes at a time where we can.
const char* FindSpecial(const char* p, const char* end, const ReplaceTable& table) {
#if defined(__SSE2__)
  if (&table == &kTextTable) {
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i lt = _mm_set1_epi8('<');
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const int hits =
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)));
      if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
    }
  }
#endif
  while (p != end && table[static_cast<unsigned char>(*p)].empty()) ++p;
  return p;
}

void AppendReplaced(std::string& out, std::string_view text, const ReplaceTable& table) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* special = FindSpecial(p, end, table);
    out.append(p, static_cast<size_t>(special - p));
    if (special == end) return;
    out.append(table[static_cast<unsigned char>(*special)]);
    p = special + 1;
  }
}

// AsText of a value with the replacements, without a copy for text values.
void AppendValue(std::string& out, const utValue& value, const ReplaceTable& table) {
  if (value.IsText()) {
    AppendReplaced(out, value.Text(), table);
  } else if (!value.IsNull()) {
    AppendReplaced(out, value.AsText(), table);
  }
}

void AppendIndent(std::string& out, int depth) {
  out.append(2 * static_cast<size_t>(depth), ' ');
}

}  // namespace

std::string utField::GetXML(int options, utXMLDeclaration kind, std::string_view stylesheet) const {
  std::string stream;
  stream.reserve(kStreamSize);
  if ((options & xoNoDeclaration) == 0) {
    stream += kind == xdLatin1 ? "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                               : "<?xml version=\"1.0\"?>";
    stream += kCrLf;
    if (!stylesheet.empty()) {
      stream += "<?xml-stylesheet type=\"text/xsl\" href=\"";
      stream += stylesheet;
      stream += "\"?>";
      stream += kCrLf;
    }
  }
  WriteXML(0, stream, options);
  return stream;
}

void utField::WriteXML(int depth, std::string& stream, int options) const {
  const bool indent = (options & xoIndent) != 0;
  const bool fullEmpty = (options & xoFullEmptyTags) != 0;
  const bool hasChildren = HasFields();

  if (indent) AppendIndent(stream, depth);
  stream += '<';
  stream += name_;
  for (const utAttribute& a : AttributeList()) {
    stream += ' ';
    stream += a.Name();
    stream += "=\"";
    AppendValue(stream, a, kAttributeTable);
    stream += '"';
  }

  if (IsNull() && !hasChildren) {
    if (!fullEmpty) {
      stream += "/>";
      if (indent) stream += kCrLf;
      return;
    }
    stream += '>';
  } else {
    stream += '>';
    if (IsCDATA()) {
      stream += AsCDATA();
    } else {
      AppendValue(stream, *this, kTextTable);
    }
  }

  if (hasChildren) {
    if (indent) stream += kCrLf;
    for (const utField& child : Children()) child.WriteXML(depth + 1, stream, options);
    if (indent) AppendIndent(stream, depth);
  }
  // Reached only for full empty tags, a value or children: each gets its end tag.
  stream += "</";
  stream += name_;
  stream += '>';
  if (indent) stream += kCrLf;
}

}  // namespace ovnet
