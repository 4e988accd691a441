#include "acuText.h"

#include <langinfo.h>
#include <locale.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ovnet {

namespace {

// Code points of the bytes 0x80 to 0x9F. The five bytes the code page leaves unassigned
// stand for the C1 control of the same number, so every byte survives a round trip.
constexpr std::array<char32_t, 32> kHighTable = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

constexpr char kReplacement = '?';

char32_t ByteToCodePoint(unsigned char b) {
  return (b >= 0x80 && b <= 0x9F) ? kHighTable[b - 0x80] : char32_t{b};
}

// The byte for a code point, or kReplacement when the code page has none.
char CodePointToByte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (size_t i = 0; i < kHighTable.size(); ++i)
    if (kHighTable[i] == cp) return static_cast<char>(0x80 + i);
  return kReplacement;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {  // the table holds nothing beyond the basic plane
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One step of a strict UTF-8 decoder (no overlong forms, surrogates or values past
// U+10FFFF). Answers the code point and advances pos past it; on a bad sequence answers
// nothing and advances past its longest valid beginning (at least one byte), so that a
// broken sequence costs one replacement and the next character is read intact.
bool DecodeOne(std::string_view s, size_t& pos, char32_t& cp) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(pos);
  if (lead < 0x80) {
    cp = lead;
    ++pos;
    return true;
  }
  size_t extra;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return false;
  }
  size_t i = pos + 1;
  for (size_t k = 0; k < extra; ++k, ++i) {
    const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    if (i >= s.size() || at(i) < min || at(i) > max) {
      pos = i;
      return false;
    }
    cp = (cp << 6) | (at(i) & 0x3F);
  }
  pos = i;
  return true;
}

bool HasHighBytes(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// The codeset of the locale the environment names (LC_ALL, LC_CTYPE, LANG), read through a
// locale object of our own: switching the process locale, even for a moment, would race
// with threads that format or convert at the same time.
bool DetectUtf8Console() {
  locale_t environment = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (environment == static_cast<locale_t>(0)) return false;  // unknown locale: the C one
  const char* codeset = nl_langinfo_l(CODESET, environment);
  const std::string name = codeset != nullptr ? codeset : "";
  freelocale(environment);
  return name == "UTF-8" || name == "utf-8" || name == "UTF8" || name == "utf8";
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) AppendUtf8(out, ByteToCodePoint(static_cast<unsigned char>(c)));
  return out;
}

std::string Utf8ToCp1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    out += DecodeOne(text, pos, cp) ? CodePointToByte(cp) : kReplacement;
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < text.size())
    if (!DecodeOne(text, pos, cp)) return false;
  return true;
}

bool ConsoleIsUtf8() {
  static const bool utf8 = DetectUtf8Console();
  return utf8;
}

std::string ArgumentToInternal(std::string_view arg) {
  return ConsoleIsUtf8() ? Utf8ToCp1252(arg) : std::string(arg);
}

std::string InternalToConsole(std::string_view text) {
  std::string lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i];
  }
  return ConsoleIsUtf8() ? Cp1252ToUtf8(lines) : lines;
}

void PrintLine(std::string_view text) {
  std::string line = InternalToConsole(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  // The programs end through exit codes; flushing each line keeps the order with anything
  // else that writes to the same descriptor.
  std::fflush(stdout);
}

std::string DecodeUserFile(std::string_view bytes) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (bytes.substr(0, kBom.size()) == kBom) return Utf8ToCp1252(bytes.substr(kBom.size()));
  if (HasHighBytes(bytes) && IsValidUtf8(bytes)) return Utf8ToCp1252(bytes);
  return std::string(bytes);
}

}  // namespace ovnet
