// Values, field trees, dotted paths and the unit-wide format settings. The XML and wire
// forms of a tree live in their own source files.

#include "utuFields.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "acuStrings.h"

namespace ovnet {

namespace {

TFormatSettings FormatsFor(int mode) {
  TFormatSettings f = LocaleFormatSettings();
  f.DecimalSeparator = mode == 1 ? '.' : ',';
  f.TimeSeparator = ':';
  return f;
}

// Local mode until the start-up step chooses otherwise.
TFormatSettings& Formats() {
  static TFormatSettings formats = FormatsFor(0);
  return formats;
}

constexpr std::string_view kCDataOpen = "<![CDATA[";
constexpr std::string_view kCDataClose = "]]>";

// Number texts never go through the C library's formatting: the process locale (which a
// windowed program takes from the environment) must not change a separator or a digit.
void AppendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// v in exactly width digits, zero-padded (v < 10^width).
void AppendPadded(std::string& out, uint64_t v, size_t width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto n = static_cast<size_t>(r.ptr - buf);
  if (n < width) out.append(width - n, '0');
  out.append(buf, r.ptr);
}

void AppendInteger(std::string& out, int64_t v) {
  if (v < 0) {
    out += '-';
    AppendUnsigned(out, 0 - static_cast<uint64_t>(v));
  } else {
    AppendUnsigned(out, static_cast<uint64_t>(v));
  }
}

// General format with 15 significant digits: fixed notation for 0.00001 <= |v| < 1E15,
// scientific ("1.5E-7", "1E20") otherwise; never trailing zeros.
void AppendDouble(std::string& out, double v, char decimal) {
  if (std::isnan(v)) {
    out += "NAN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-INF" : "INF";
    return;
  }
  if (v == 0) {
    out += '0';
    return;
  }
  // d.dddddddddddddde[+-]x: the 15 rounded significant digits and the decimal exponent.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const bool negative = s[0] == '-';
  if (negative) s.remove_prefix(1);
  const size_t e = s.find('e');
  std::string digits;
  digits.reserve(15);
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  std::string_view exponentText = s.substr(e + 1);
  if (!exponentText.empty() && exponentText[0] == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (negative) out += '-';
  if (exponent >= -5 && exponent < 15) {
    if (exponent >= 0) {
      const size_t whole = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
      } else {
        out.append(digits, 0, whole);
        out += decimal;
        out.append(digits, whole, std::string::npos);
      }
    } else {
      out += '0';
      out += decimal;
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += decimal;
      out.append(digits, 1, std::string::npos);
    }
    out += 'E';
    AppendInteger(out, exponent);
  }
}

void AppendCurrency(std::string& out, int64_t scaled, char decimal) {
  uint64_t magnitude =
      scaled < 0 ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  if (scaled < 0) out += '-';
  AppendUnsigned(out, magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction == 0) return;
  out += decimal;
  AppendPadded(out, fraction, 4);
  while (out.back() == '0') out.pop_back();
}

// "hh:nn:ss.zzz" of the time of day; the date part is dropped.
void AppendTimeOfDay(std::string& out, double days, char separator) {
  constexpr int64_t kMsPerDay = 86400000;
  double total = std::round(days * static_cast<double>(kMsPerDay));
  int64_t ms = 0;
  if (std::isfinite(total) && std::fabs(total) < 9.0e18) {
    ms = static_cast<int64_t>(total) % kMsPerDay;
    if (ms < 0) ms = -ms;
  }
  const auto part = static_cast<uint64_t>(ms);
  AppendPadded(out, part / 3600000, 2);
  out += separator;
  AppendPadded(out, part / 60000 % 60, 2);
  out += separator;
  AppendPadded(out, part / 1000 % 60, 2);
  out += '.';
  AppendPadded(out, part % 1000, 3);
}

// Round half to even, as the integer conversion of numbers does.
double RoundHalfEven(double v) {
  double r = std::round(v);
  if (std::fabs(v - std::trunc(v)) == 0.5) r = 2.0 * std::round(v / 2.0);
  return r;
}

[[noreturn]] void RaiseOutOfRange(const std::string& name, const std::string& text) {
  throw std::runtime_error(name + ": '" + text + "' is out of the 32-bit integer range");
}

// Splits a dotted path into its steps (see PathExists).
std::vector<std::string> SplitPath(std::string_view path) {
  auto blank = [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 1 && b <= 32;
  };
  std::vector<std::string> steps;
  size_t i = 0;
  const size_t n = path.size();
  while (i < n && blank(path[i])) ++i;
  if (i == n) return steps;
  for (;;) {
    std::string step;
    if (i < n && path[i] == '"') {
      for (++i; i < n; ++i) {
        if (path[i] == '"') {
          if (i + 1 < n && path[i + 1] == '"') {
            step += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          step += path[i];
        }
      }
    } else {
      size_t start = i;
      while (i < n && path[i] != '.' && !blank(path[i])) ++i;
      step.assign(path.substr(start, i - start));
    }
    steps.push_back(std::move(step));
    while (i < n && blank(path[i])) ++i;
    if (i == n) break;
    if (path[i] == '.') {
      ++i;
      while (i < n && blank(path[i])) ++i;
    }
  }
  return steps;
}

bool AnyEmpty(const std::vector<std::string>& steps) {
  for (const auto& s : steps)
    if (s.empty()) return true;
  return false;
}

}  // namespace

void SetFormatMode(int mode) {
  Formats() = FormatsFor(mode);
}

const TFormatSettings& MessageFormats() {
  return Formats();
}

// ---------------------------------------------------------------- ValueCell

namespace detail {

namespace {
// Copy n <= 22 bytes as two fixed-size pieces (overlapping when n is not a power of two)
// instead of a library call: most values are short. Both pieces are read before either is
// written, since from may lie in to.
template <class Piece>
inline void CopyPieces(unsigned char* to, const char* from, size_t n) {
  Piece head, tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

struct Bytes16 {
  uint64_t Low, High;
};

inline void CopyShort(unsigned char* to, const char* from, size_t n) {
  if (n >= 16) {
    CopyPieces<Bytes16>(to, from, n);
  } else if (n >= 8) {
    CopyPieces<uint64_t>(to, from, n);
  } else if (n >= 4) {
    CopyPieces<uint32_t>(to, from, n);
  } else if (n != 0) {
    const char first = from[0], middle = from[n / 2], last = from[n - 1];
    to[0] = static_cast<unsigned char>(first);
    to[n / 2] = static_cast<unsigned char>(middle);
    to[n - 1] = static_cast<unsigned char>(last);
  }
}
// Copy n > 22 bytes: up to 128 (element texts are mostly a few dozen bytes) as 16-byte
// pieces from both ends, overlapping in the middle, without a library call.
inline void CopyMedium(char* to, const char* from, size_t n) {
  auto piece = [&](size_t at) { std::memcpy(to + at, from + at, 16); };
  if (n > 128) {
    std::memcpy(to, from, n);
    return;
  }
  piece(0);
  piece(n - 16);
  if (n <= 32) return;
  piece(16);
  piece(n - 32);
  if (n <= 64) return;
  piece(32);
  piece(48);
  piece(n - 64);
  piece(n - 48);
}
}  // namespace

std::string_view ValueCell::Text() const {
  if (bytes_[kSizeAt] == kOnHeap) return {Load<const char*>(), Load<size_t>(sizeof(const char*))};
  return {reinterpret_cast<const char*>(bytes_), bytes_[kSizeAt]};
}

void ValueCell::SetText(std::string_view text) {
  // The old text is freed last: text may be a view of it.
  char* old = OnHeap() ? Load<char*>() : nullptr;
  const size_t oldSize = old ? Load<size_t>(sizeof old) : 0;
  if (text.size() <= kInline) {
    CopyShort(bytes_, text.data(), text.size());
    bytes_[kSizeAt] = static_cast<unsigned char>(text.size());
  } else {
    char* block = static_cast<char*>(PoolAllocate(text.size()));
    CopyMedium(block, text.data(), text.size());
    const size_t size = text.size();
    std::memcpy(bytes_, &block, sizeof block);
    std::memcpy(bytes_ + sizeof block, &size, sizeof size);
    bytes_[kSizeAt] = kOnHeap;
  }
  SetKind(kText);
  if (old) PoolFree(old, oldSize);
}

void ValueCell::SetEmpty(Kind kind) {
  FreeText();
  SetKind(kind);
}

void ValueCell::FreeText() noexcept {
  if (OnHeap()) PoolFree(Load<char*>(), Load<size_t>(sizeof(char*)));
  bytes_[kSizeAt] = 0;
}

ValueCell& ValueCell::operator=(const ValueCell& other) {
  if (&other == this) return *this;
  if (other.OnHeap()) {
    SetText(other.Text());
  } else {
    FreeText();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  }
  bytes_[kTagAt] = other.bytes_[kTagAt];
  return *this;
}

utVariant ValueCell::ToVariant() const {
  return Visit([](auto v) -> utVariant {
    if constexpr (std::is_same_v<decltype(v), std::string_view>)
      return std::string(v);
    else
      return v;
  });
}

void ValueCell::SetVariant(const utVariant& value) {
  struct Visitor {
    ValueCell& cell;
    void operator()(const utNull&) const { cell.SetEmpty(kNull); }
    void operator()(const utEmpty&) const { cell.SetEmpty(kEmpty); }
    void operator()(int64_t v) const { cell.SetInteger(kInteger, v); }
    void operator()(double v) const { cell.SetReal(kDouble, v); }
    void operator()(const utCurrency& v) const { cell.SetInteger(kCurrency, v.Scaled); }
    void operator()(const utDateTime& v) const { cell.SetReal(kDateTime, v.Days); }
    void operator()(const std::string& v) const { cell.SetText(v); }
  };
  std::visit(Visitor{*this}, value);
}

}  // namespace detail

// ---------------------------------------------------------------- utValue

namespace {
[[noreturn, gnu::cold, gnu::noinline]] void BadName() {
  throw EFieldError("Nome de campo n\xE3o pode conter o caractere \";\".");
}

// The name, when it is one a value may take. Inline: every node of a tree that is read
// passes here, and the check is a few instructions.
[[gnu::always_inline]] inline std::string_view CheckName(std::string_view name) {
  // Names are short: whole words (overlapping at the end) without a library call.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  constexpr uint64_t kSemicolons = kOnes * ';';
  auto any = [](uint64_t w) {
    w ^= kSemicolons;  // a ";" byte becomes zero
    return ((w - kOnes) & ~w & kHighs) != 0;
  };
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  const char* p = name.data();
  const size_t n = name.size();
  bool found = false;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n && !found; i += 8) found = any(word(p + i));
    found = found || any(word(p + n - 8));
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, sizeof head);
    std::memcpy(&tail, p + n - 4, sizeof tail);
    found = any(uint64_t{head} << 32 | tail);
  } else {
    for (size_t i = 0; i < n; ++i) found |= p[i] == ';';
  }
  if (found) BadName();
  return name;
}
}  // namespace

utValue::utValue(std::string_view name) : name_(CheckName(name)) {}

void utValue::SetName(std::string_view name) {
  CheckName(name);
  Rename(name);
}

std::string utValue::AsText() const {
  if (IsText()) return std::string(value_.Text());
  std::string out;
  AppendText(out);
  return out;
}

void utValue::AppendText(std::string& out) const {
  struct Visitor {
    std::string& out;
    void operator()(const utNull&) const {}
    void operator()(const utEmpty&) const {}
    void operator()(int64_t v) const { AppendInteger(out, v); }
    void operator()(double v) const { AppendDouble(out, v, MessageFormats().DecimalSeparator); }
    void operator()(const utCurrency& v) const {
      AppendCurrency(out, v.Scaled, MessageFormats().DecimalSeparator);
    }
    void operator()(const utDateTime& v) const {
      AppendTimeOfDay(out, v.Days, MessageFormats().TimeSeparator);
    }
    void operator()(std::string_view v) const { out += v; }
  };
  value_.Visit(Visitor{out});
}

void utValue::SetAsText(std::string_view text) {
  if (text.size() >= kCDataOpen.size() + kCDataClose.size() && text[0] == '<' &&
      text.starts_with(kCDataOpen) && text.ends_with(kCDataClose)) {
    value_.SetText(
        text.substr(kCDataOpen.size(), text.size() - kCDataOpen.size() - kCDataClose.size()));
    value_.SetCDATA(true);
    return;
  }
  value_.SetText(text);
}

int32_t utValue::AsInteger() const {
  struct Visitor {
    const utValue& self;
    int32_t FromDouble(double v) const {
      double r = RoundHalfEven(v);
      if (!(r >= static_cast<double>(INT32_MIN) && r <= static_cast<double>(INT32_MAX)))
        RaiseOutOfRange(self.Name(), self.AsText());
      return static_cast<int32_t>(r);
    }
    int32_t operator()(const utNull&) const { return 0; }
    int32_t operator()(const utEmpty&) const { return 0; }
    int32_t operator()(int64_t v) const {
      if (v < INT32_MIN || v > INT32_MAX) RaiseOutOfRange(self.Name(), self.AsText());
      return static_cast<int32_t>(v);
    }
    int32_t operator()(double v) const { return FromDouble(v); }
    int32_t operator()(const utCurrency& v) const {
      // Half to even on the scaled amount, exactly.
      int64_t q = v.Scaled / 10000, r = v.Scaled % 10000;
      if (r > 5000 || (r == 5000 && (q & 1))) ++q;
      if (r < -5000 || (r == -5000 && (q & 1))) --q;
      return (*this)(q);
    }
    int32_t operator()(const utDateTime& v) const { return FromDouble(v.Days); }
    int32_t operator()(std::string_view v) const {
      if (auto n = TryStrToInt(v)) return *n;
      throw std::runtime_error(self.Name() + ": " + InvalidIntegerMessage(v));
    }
  };
  return value_.Visit(Visitor{*this});
}

std::string utValue::AsCDATA() const {
  std::string out(kCDataOpen);
  if (!IsNull()) {
    AppendText(out);
    if (out.find(kCDataClose, kCDataOpen.size()) != std::string::npos)
      throw std::runtime_error("Invalid Character Sequence: ]]> in CDATA tag " + name_);
  }
  out += kCDataClose;
  return out;
}

void utValue::Assign(const utValue& source) {
  if (&source == this) return;
  if (name_ != source.name_) Rename(source.name_);
  value_ = source.value_;
}

// ---------------------------------------------------------------- collections

namespace detail {

namespace {

// Word-at-a-time multiplicative hash: names are short and hashed on every indexed add and
// lookup.
uint32_t NameHash(std::string_view name) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = name.size() * kMul;
  const char* p = name.data();
  size_t n = name.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  if (n != 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  // A name's last bytes sit in the high bits of its word: fold them down to the slot bits.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  return static_cast<uint32_t>(h ^ (h >> 33));
}

// The index block: [0] slot mask, [1] names in use, then the slots.
constexpr uint32_t kIndexHeader = 2;
constexpr uint32_t kFirstIndexSlots = 32;
static_assert(std::atomic_ref<uint32_t*>::required_alignment <= alignof(uint32_t*));

size_t IndexBytes(uint32_t slots) {
  return (kIndexHeader + slots) * sizeof(uint32_t);
}

bool Reach(const MemberList& list, int32_t position, acCursor& cursor, acObject*& item) {
  if (position < 0 || position >= list.Size()) {
    cursor = nullptr;
    item = nullptr;
    return false;
  }
  // The cursor is the position plus one, so that it is never null on a member.
  cursor = reinterpret_cast<acCursor>(static_cast<uintptr_t>(position) + 1);
  item = list.At(position);
  return true;
}

int32_t PositionOf(acCursor cursor) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(cursor)) - 1;
}

}  // namespace

// Renames are rare: a member renamed since it was added finds its first name here.
struct MemberList::RenamedKeys {
  std::unordered_map<const utValue*, std::string> Keys;
};

const std::string& MemberList::KeyAt(int32_t i) const {
  const utValue* member = Items()[i];
  if (renamed_) {
    if (auto it = renamed_->Keys.find(member); it != renamed_->Keys.end()) return it->second;
  }
  return member->Name();
}

void MemberList::NoteRename(const utValue& member, std::string_view newName) {
  if (renamed_) {
    if (auto it = renamed_->Keys.find(&member); it != renamed_->Keys.end()) {
      if (it->second == newName) {  // back to its first name
        renamed_->Keys.erase(it);
        if (renamed_->Keys.empty()) {
          delete renamed_;
          renamed_ = nullptr;
        }
      }
      return;
    }
  }
  if (member.Name() == newName) return;
  if (!renamed_) renamed_ = new RenamedKeys;
  renamed_->Keys.emplace(&member, member.Name());
}

namespace {
// Built at compile time and never destroyed: no guard on each call, and still valid while
// static objects are destroyed.
union Unchanging {
  constexpr Unchanging() : List() {}
  ~Unchanging() {}
  MemberList List;
};
constinit const Unchanging kNoMembers;
}  // namespace

const MemberList& NoMembers() {
  return kNoMembers.List;
}

bool MemberList::First(acCursor& cursor, acObject*& item) const {
  return Reach(*this, 0, cursor, item);
}
bool MemberList::Last(acCursor& cursor, acObject*& item) const {
  return Reach(*this, Size() - 1, cursor, item);
}
bool MemberList::Next(acCursor& cursor, acObject*& item) const {
  return Reach(*this, PositionOf(cursor) + 1, cursor, item);
}
bool MemberList::Prior(acCursor& cursor, acObject*& item) const {
  return Reach(*this, PositionOf(cursor) - 1, cursor, item);
}

void MemberList::Clear() {
  delete renamed_;
  renamed_ = nullptr;
  Store* store = store_;
  if (!store) return;
  const int32_t n = store->Count;
  utValue** items = Items();
  store_ = nullptr;
  // Last member first: the pool hands out the blocks freed last first, so the next tree
  // built gets them in the order this one was built, one address after another.
  for (int32_t i = n; i-- > 0;) {
    // Freeing walks scattered nodes: ask for the ones before this early.
    if (i >= 2) __builtin_prefetch(items[i - 2]);
    delete items[i];
  }
  if (store->Index) PoolFree(store->Index, IndexBytes(store->Index[0] + 1));
  PoolFree(store, sizeof(Store) + static_cast<size_t>(store->Capacity) * sizeof(utValue*));
}

void MemberList::Grow() {
  const int32_t capacity = store_ ? store_->Capacity * 2 : 2;
  auto* grown = static_cast<Store*>(
      PoolAllocate(sizeof(Store) + static_cast<size_t>(capacity) * sizeof(utValue*)));
  grown->Capacity = capacity;
  grown->Count = 0;
  grown->Index = nullptr;
  if (store_) {
    grown->Count = store_->Count;
    grown->Index = store_->Index;
    std::memcpy(reinterpret_cast<utValue**>(grown + 1), Items(),
                static_cast<size_t>(store_->Count) * sizeof(utValue*));
    PoolFree(store_, sizeof(Store) + static_cast<size_t>(store_->Capacity) * sizeof(utValue*));
  }
  store_ = grown;
}

// Record the member at position in index as the newest of its name; false (nothing
// changed) when its name is new and the index is already half full.
bool MemberList::IndexMember(uint32_t* index, int32_t position) const {
  const uint32_t mask = index[0];
  uint32_t* slots = index + kIndexHeader;
  const std::string& name = KeyAt(position);
  for (uint32_t slot = NameHash(name) & mask;; slot = (slot + 1) & mask) {
    const uint32_t entry = slots[slot];
    if (entry == 0) {
      if (2 * (index[1] + 1) > mask + 1) return false;
      ++index[1];
    } else if (!SameName(KeyAt(static_cast<int32_t>(entry) - 1), name)) {
      continue;
    }
    slots[slot] = static_cast<uint32_t>(position) + 1;
    return true;
  }
}

// A new index of the first members: the smallest table from slots up in which their
// distinct names fill at most half of the slots.
uint32_t* MemberList::MakeIndex(uint32_t slots, int32_t members) const {
  for (;; slots *= 2) {
    auto* index = static_cast<uint32_t*>(PoolAllocate(IndexBytes(slots)));
    std::fill_n(index, kIndexHeader + slots, 0u);
    index[0] = slots - 1;
    int32_t i = 0;
    while (i < members && IndexMember(index, i)) ++i;
    if (i == members) return index;
    PoolFree(index, IndexBytes(slots));
  }
}

void MemberList::Append(utValue* member) {
  // Everything that can fail happens before the member is counted, so that on failure the
  // caller still owns it and the list is unchanged.
  if (!store_ || store_->Count == store_->Capacity) Grow();
  const int32_t position = store_->Count;
  Items()[position] = member;
  if (uint32_t* index = store_->Index; index && !IndexMember(index, position)) {
    uint32_t* larger = MakeIndex(2 * (index[0] + 1), position + 1);
    PoolFree(index, IndexBytes(index[0] + 1));
    store_->Index = larger;
  }
  store_->Count = position + 1;
}

utValue* MemberList::FindMember(std::string_view name) const {
  if (!store_) return nullptr;
  utValue** items = Items();
  const int32_t n = store_->Count;
  if (n <= kIndexFrom) {
    if (renamed_) {
      for (int32_t i = n; i-- > 0;)
        if (SameName(KeyAt(i), name)) return items[i];
      return nullptr;
    }
    for (int32_t i = n; i-- > 0;)
      if (SameName(items[i]->Name(), name)) return items[i];
    return nullptr;
  }
  // Built by a lookup, which may run on several threads at once over a tree no one
  // changes: the index is built apart and published once.
  std::atomic_ref<uint32_t*> published(store_->Index);
  uint32_t* index = published.load(std::memory_order_acquire);
  if (!index) {
    uint32_t* built = MakeIndex(kFirstIndexSlots, n);
    if (published.compare_exchange_strong(index, built, std::memory_order_acq_rel))
      index = built;
    else
      PoolFree(built, IndexBytes(built[0] + 1));
  }
  const uint32_t mask = index[0];
  const uint32_t* slots = index + kIndexHeader;
  uint32_t slot = NameHash(name) & mask;
  if (renamed_) {
    for (;; slot = (slot + 1) & mask) {
      const uint32_t entry = slots[slot];
      if (entry == 0) return nullptr;
      if (SameName(KeyAt(static_cast<int32_t>(entry) - 1), name)) return items[entry - 1];
    }
  }
  for (;; slot = (slot + 1) & mask) {
    const uint32_t entry = slots[slot];
    if (entry == 0) return nullptr;
    if (SameName(items[entry - 1]->Name(), name)) return items[entry - 1];
  }
}

}  // namespace detail

namespace {

// A walk over whichever member list the view's field has at each step.
template <class View>
class ViewWalk : public acEnumeratedList {
 public:
  explicit ViewWalk(const View& view) : view_(view) {}
  bool First(acCursor& cursor, acObject*& item) const override { return view_.First(cursor, item); }
  bool Last(acCursor& cursor, acObject*& item) const override { return view_.Last(cursor, item); }
  bool Next(acCursor& cursor, acObject*& item) const override { return view_.Next(cursor, item); }
  bool Prior(acCursor& cursor, acObject*& item) const override { return view_.Prior(cursor, item); }
  int32_t Count() const override { return view_.Count(); }

 private:
  const View& view_;
};

// An enumerator that owns its walk (a base, so that it exists before the enumerator asks
// it for the first member).
template <class View>
class ViewEnumerator final : private ViewWalk<View>, public acEnumerator {
 public:
  explicit ViewEnumerator(const View& view)
      : ViewWalk<View>(view), acEnumerator(static_cast<const ViewWalk<View>&>(*this)) {}
};

}  // namespace

utField& utFields::Add(std::string_view name) {
  auto& owner = static_cast<utField&>(*this);
  std::unique_ptr<utField> field(new utField(name));
  owner.Members().Fields.Append(field.get());
  field->owner_ = reinterpret_cast<uintptr_t>(&owner) | utField::kLoose;
  return *field.release();
}

utField& utFields::Get(std::string_view name) const {
  if (utField* f = Find(name)) return *f;
  throw EFieldsError(std::string(name) + " n\xE3o pertence \xE0 lista de campos da mensagem.");
}

utField* utFields::Find(std::string_view name) const {
  return static_cast<utField*>(List().FindMember(name));
}

void utFields::Clear() {
  if (auto* members = static_cast<utField&>(*this).members_) members->Fields.Clear();
}

std::unique_ptr<acEnumerator> utFields::GetEnumerator() const {
  return std::make_unique<ViewEnumerator<utFields>>(*this);
}

utAttribute& utAttributes::Add(std::string_view name) {
  if (Exists(name)) throw EAttributeError("Attribute '" + std::string(name) + "' already exists.");
  auto& owner = static_cast<utField&>(*this);
  std::unique_ptr<utAttribute> attribute(new utAttribute(name));
  owner.Members().Attributes.Append(attribute.get());
  attribute->owner_ = &owner;
  return *attribute.release();
}

utAttribute& utAttributes::Get(std::string_view name) const {
  if (utAttribute* a = Find(name)) return *a;
  throw EAttributeError(std::string(name) + " n\xE3o pertence \xE0 lista de atributos do campo.");
}

utAttribute* utAttributes::Find(std::string_view name) const {
  return static_cast<utAttribute*>(List().FindMember(name));
}

void utAttributes::Clear() {
  if (auto* members = static_cast<utField&>(*this).members_) members->Attributes.Clear();
}

std::unique_ptr<acEnumerator> utAttributes::GetEnumerator() const {
  return std::make_unique<ViewEnumerator<utAttributes>>(*this);
}

void utAttribute::Rename(std::string_view name) {
  if (owner_) owner_->members_->Attributes.NoteRename(*this, name);
  name_.assign(name);
}

// ---------------------------------------------------------------- utField

// The collections are views of the field and cost it nothing.
static_assert(sizeof(utField) == sizeof(utValue) + 2 * sizeof(void*));

utField::~utField() {
  delete members_;
}

void utField::Rename(std::string_view name) {
  if (utField* owner = Owner()) owner->members_->Fields.NoteRename(*this, name);
  name_.assign(name);
}

utField& utField::AddField(std::string_view name) {
  utField& child = Fields().Add(name);
  child.owner_ = reinterpret_cast<uintptr_t>(this);
  return child;
}

utAttribute& utField::AddAttribute(std::string_view name) {
  if (name.size() > 127)
    throw std::runtime_error("The maximum attribute name length quota (127) has been exceeded.");
  return Attributes().Add(name);
}

bool utField::PathExists(std::string_view path) const {
  const std::vector<std::string> steps = SplitPath(path);
  if (steps.empty() || AnyEmpty(steps)) return false;
  const utField* current = this;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    current = current->FindField(steps[i]);
    if (!current) return false;
  }
  const std::string& last = steps.back();
  if (last[0] == '@') return current->HasAttribute(std::string_view(last).substr(1));
  return current->HasField(last);
}

utValue* utField::FindPath(std::string_view path, bool create) {
  const std::vector<std::string> steps = SplitPath(path);
  if (steps.empty() || AnyEmpty(steps)) return nullptr;
  utField* current = this;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    utField* next = current->FindField(steps[i]);
    if (!next) {
      if (!create) return nullptr;
      next = &current->AddField(steps[i]);
    }
    current = next;
  }
  const std::string& last = steps.back();
  if (last[0] == '@') {
    std::string_view name = std::string_view(last).substr(1);
    if (utAttribute* a = current->FindAttribute(name)) return a;
    return create ? &current->AddAttribute(name) : nullptr;
  }
  if (utField* f = current->FindField(last)) return f;
  return create ? &current->AddField(last) : nullptr;
}

bool utField::IsAncestor(const utField* ancestor, const utField* node) {
  for (const utField* p = node->Owner(); p; p = p->Owner())
    if (p == ancestor) return true;
  return false;
}

void utField::Assign(const utValue& source) {
  if (&source == this) return;
  const auto* field = dynamic_cast<const utField*>(&source);
  if (field && (IsAncestor(this, field) || IsAncestor(field, this))) {
    // The source lies in our subtree (clearing would free it) or we lie in its subtree
    // (the copy would grow what it reads): go through a detached copy.
    utField copy;
    copy.Assign(*field);
    Assign(copy);
    return;
  }
  utValue::Assign(source);
  ClearAttributes();
  ClearFields();
  if (!field) return;
  for (const utAttribute& a : field->AttributeList()) AddAttribute(a.Name()).Assign(a);
  for (const utField& f : field->Children()) AddField(f.Name()).Assign(f);
}

}  // namespace ovnet
