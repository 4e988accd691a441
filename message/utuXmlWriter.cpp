// XML text of a field tree: one element per field, written depth-first into one buffer.

#include <array>
#include <string>
#include <string_view>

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

void AppendReplaced(std::string& out, std::string_view text, const ReplaceTable& table) {
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (; p != end; ++p) {
    const std::string_view& r = table[static_cast<unsigned char>(*p)];
    if (r.empty()) continue;
    out.append(run, static_cast<size_t>(p - run));
    out.append(r);
    run = p + 1;
  }
  out.append(run, static_cast<size_t>(end - run));
}

// AsText of a value with the replacements, without a copy for text values.
void AppendValue(std::string& out, const utValue& value, const ReplaceTable& table) {
  if (const auto* s = std::get_if<std::string>(&value.Value())) {
    AppendReplaced(out, *s, table);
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
