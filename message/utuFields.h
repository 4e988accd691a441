#pragma once
// Named values and field trees. A utField owns its attributes and children (and so its
// whole subtree); Parent is a plain back reference. Nothing here locks: a tree, and the
// unit-wide MessageFormats, are changed by one thread at a time; a tree no one changes may
// be read by several threads at once (reading writes nothing, apart from a lookup index
// that is published atomically).

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "acuContainers.h"
#include "acuExport.h"
#include "acuLocale.h"

namespace ovnet {

class OVNET_API EFieldError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
class OVNET_API EAttributeError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
class OVNET_API EFieldsError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The kinds a value can hold.
struct utNull {
  bool operator==(const utNull&) const = default;
};
struct utEmpty {
  bool operator==(const utEmpty&) const = default;
};
struct utCurrency {  // fixed point: the amount times 10000
  int64_t Scaled = 0;
  bool operator==(const utCurrency&) const = default;
};
struct utDateTime {  // days since 1899-12-30, time of day as the fraction
  double Days = 0;
  bool operator==(const utDateTime&) const = default;
};
using utVariant =
    std::variant<utNull, utEmpty, int64_t, double, utCurrency, utDateTime, std::string>;

// Number format mode of the text forms: 0 local (decimal ","), 1 XML (decimal ".").
OVNET_API void SetFormatMode(int mode);
// The format settings every text form uses.
OVNET_API const TFormatSettings& MessageFormats();

namespace detail {
// Whether two names are equal. Names are short and compared on every lookup: a word at a
// time (overlapping at the end), without a library call.
inline bool SameName(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto word = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  auto half = [](const char* at) {
    uint32_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (word(p + i) != word(q + i)) return false;
    return word(p + n - 8) == word(q + n - 8);
  }
  if (n >= 4) return half(p) == half(q) && half(p + n - 4) == half(q + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// A value in 24 bytes: its kind, the CDATA mark, and a number or a text (up to 22 bytes in
// place, longer ones in a block of their own from the node pool).
class OVNET_API ValueCell {
 public:
  enum Kind : uint8_t { kNull, kEmpty, kInteger, kDouble, kCurrency, kDateTime, kText };

  ValueCell() = default;
  ValueCell(const ValueCell& other) { *this = other; }
  ValueCell& operator=(const ValueCell& other);
  ~ValueCell() { FreeText(); }

  Kind GetKind() const { return static_cast<Kind>(bytes_[kTagAt] & kKindMask); }
  bool CDATA() const { return (bytes_[kTagAt] & kCDataBit) != 0; }
  void SetCDATA(bool mark) {
    bytes_[kTagAt] = static_cast<unsigned char>(GetKind() | (mark ? kCDataBit : 0));
  }

  // The text of a kText value; text may lie in this cell.
  std::string_view Text() const;
  void SetText(std::string_view text);
  // The number of a kInteger or kCurrency (scaled) value, of a kDouble or kDateTime value.
  int64_t Integer() const { return Load<int64_t>(); }
  double Real() const { return Load<double>(); }
  void SetInteger(Kind kind, int64_t value) { SetNumber(kind, value); }
  void SetReal(Kind kind, double value) { SetNumber(kind, value); }
  void SetEmpty(Kind kind);

  utVariant ToVariant() const;
  void SetVariant(const utVariant& value);

  // f called with utNull, utEmpty, int64_t, double, utCurrency, utDateTime or string_view.
  template <class F>
  decltype(auto) Visit(F&& f) const {
    switch (GetKind()) {
      case kNull:
        return f(utNull{});
      case kEmpty:
        return f(utEmpty{});
      case kInteger:
        return f(Integer());
      case kDouble:
        return f(Real());
      case kCurrency:
        return f(utCurrency{Integer()});
      case kDateTime:
        return f(utDateTime{Real()});
      case kText:
        break;
    }
    return f(Text());
  }

 private:
  static constexpr size_t kInline = 22;
  static constexpr size_t kSizeAt = 22;  // length of a text in place, or kOnHeap
  static constexpr size_t kTagAt = 23;   // kind and CDATA mark
  static constexpr unsigned char kOnHeap = 0xFF;
  static constexpr unsigned char kKindMask = 0x7F;
  static constexpr unsigned char kCDataBit = 0x80;

  template <class T>
  T Load(size_t at = 0) const {
    T v;
    std::memcpy(&v, bytes_ + at, sizeof v);
    return v;
  }
  template <class T>
  void SetNumber(Kind kind, T value) {
    FreeText();
    std::memcpy(bytes_, &value, sizeof value);
    SetKind(kind);
  }
  void SetKind(Kind kind) {
    bytes_[kTagAt] = static_cast<unsigned char>(kind | (bytes_[kTagAt] & kCDataBit));
  }
  bool OnHeap() const { return GetKind() == kText && bytes_[kSizeAt] == kOnHeap; }
  void FreeText() noexcept;

  alignas(8) unsigned char bytes_[24] = {};
};
}  // namespace detail

// A named value with a CDATA mark.
class OVNET_API utValue : public acObject {
 public:
  utValue() = default;
  // Named at construction; raises EFieldError for a name with ";", as SetName does.
  explicit utValue(std::string_view name);

  // The value's name.
  const std::string& Name() const { return name_; }
  // Store the name; raises EFieldError when it contains ";" (the name stays unchanged). A
  // member of a collection stays filed under the name it was added under.
  void SetName(std::string_view name);

  // Whether the value is null (never set, or set to null).
  bool IsNull() const { return value_.GetKind() == detail::ValueCell::kNull; }
  // The CDATA mark.
  bool IsCDATA() const { return value_.CDATA(); }
  // Set or clear the CDATA mark.
  void SetCDATA(bool mark) { value_.SetCDATA(mark); }

  // The value as text (empty for null and empty).
  std::string AsText() const;
  // Append AsText to out without a temporary for text values.
  void AppendText(std::string& out) const;
  // Store a text; a text wrapped whole in a CDATA section is unwrapped and sets the mark.
  void SetAsText(std::string_view text);
  // 0 for null, else the converted value; raises the conversion error prefixed "<name>: ".
  int32_t AsInteger() const;
  // Store an integer.
  void SetAsInteger(int32_t value) { value_.SetInteger(detail::ValueCell::kInteger, value); }
  // The text inside a CDATA section; raises "Invalid Character Sequence: ]]> in CDATA tag
  // <name>" when the text holds "]]>".
  std::string AsCDATA() const;

  // Whether the value holds a text; Text() is that text, without a copy.
  bool IsText() const { return value_.GetKind() == detail::ValueCell::kText; }
  std::string_view Text() const { return value_.Text(); }

  // A copy of the raw value.
  utVariant Value() const { return value_.ToVariant(); }
  // Store a copy of a raw value.
  void SetValue(const utVariant& value) { value_.SetVariant(value); }

  // Copy name, CDATA mark and value.
  virtual void Assign(const utValue& source);

  // Values, attributes and fields come from the node pool: a tree holds one per node.
  static void* operator new(std::size_t size) { return detail::PoolAllocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept { detail::PoolFree(p, size); }

 protected:
  // Every change of the name goes through here: a member tells its collection first.
  virtual void Rename(std::string_view name) { name_.assign(name); }

  std::string name_;
  detail::ValueCell value_;
};

class utField;

// An attribute of a field.
class OVNET_API utAttribute : public utValue {
 public:
  utAttribute() = default;

 protected:
  void Rename(std::string_view name) override;

 private:
  friend class utAttributes;
  explicit utAttribute(std::string_view name) : utValue(name) {}

  utField* owner_ = nullptr;  // the field whose attribute this is
};

namespace detail {

// Members of one collection in insertion order. Lookup is by the name a member was added
// under, whatever it is called since. It scans from the newest member while the list is
// short; past kIndexFrom members the first lookup builds an open-addressing index by name
// (holding the newest member of each name), kept up to date from then on, so that a tree
// that is only built and walked never pays for one. Owns its members.
class OVNET_API MemberList {
 public:
  // Members up to which lookup is a plain scan.
  static constexpr int32_t kIndexFrom = 8;

  MemberList() = default;
  ~MemberList() { Clear(); }
  MemberList(const MemberList&) = delete;
  MemberList& operator=(const MemberList&) = delete;

  // Cursor walks, as acEnumeratedList's: false (cursor and item nullptr) past either end.
  bool First(acCursor& cursor, acObject*& item) const;
  bool Last(acCursor& cursor, acObject*& item) const;
  bool Next(acCursor& cursor, acObject*& item) const;
  bool Prior(acCursor& cursor, acObject*& item) const;
  // Number of members.
  int32_t Size() const { return store_ ? store_->Count : 0; }
  // The member at 0-based position i (0 <= i < Size()).
  utValue* At(int32_t i) const { return Items()[i]; }

  // Remove and free every member.
  void Clear();
  // Append a member under its current name (ownership passes to the list).
  void Append(utValue* member);
  // The newest member added under that name, or nullptr.
  utValue* FindMember(std::string_view name) const;
  // Called before member takes newName, so that it stays filed under its first name.
  void NoteRename(const utValue& member, std::string_view newName);

 private:
  // Header of the one block that holds the member pointers after it.
  struct Store {
    int32_t Capacity;
    int32_t Count;
    uint32_t* Index;  // nullptr until a lookup past kIndexFrom members
  };
  struct RenamedKeys;
  utValue** Items() const { return reinterpret_cast<utValue**>(store_ + 1); }
  // The name the member at position i was added under.
  const std::string& KeyAt(int32_t i) const;
  void Grow();
  uint32_t* MakeIndex(uint32_t slots, int32_t members) const;
  bool IndexMember(uint32_t* index, int32_t position) const;

  Store* store_ = nullptr;          // nullptr while empty
  RenamedKeys* renamed_ = nullptr;  // first names of renamed members; nullptr while none
};

// The list a field without members answers: shared, empty, never changed.
OVNET_API const MemberList& NoMembers();

// What both collections of a field answer. A collection is a view of its field and holds
// nothing of its own, so that a leaf pays nothing for it and a reference to it (or an
// enumerator on it) stays attached to the field when its first member arrives.
template <class View>
class MemberView {
 public:
  // Number of members.
  int32_t Count() const { return List().Size(); }
  // Count, as the list's own.
  int32_t Size() const { return List().Size(); }
  // The member at 0-based position i (0 <= i < Count()).
  utValue* At(int32_t i) const { return List().At(i); }
  // Cursor walks, as acEnumeratedList's: false (cursor and item nullptr) past either end.
  bool First(acCursor& cursor, acObject*& item) const { return List().First(cursor, item); }
  bool Last(acCursor& cursor, acObject*& item) const { return List().Last(cursor, item); }
  bool Next(acCursor& cursor, acObject*& item) const { return List().Next(cursor, item); }
  bool Prior(acCursor& cursor, acObject*& item) const { return List().Prior(cursor, item); }

 protected:
  MemberView() = default;
  MemberView(const MemberView&) = delete;
  MemberView& operator=(const MemberView&) = delete;

 private:
  const MemberList& List() const { return static_cast<const View&>(*this).List(); }
};

// Forward range over the members of a collection, in enumeration order. It walks by
// position, so members added during the walk are reached too.
template <class T>
class MemberRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;
    iterator() = default;
    iterator(const MemberList* list, int32_t i) : list_(list), i_(i) {}
    T& operator*() const { return *static_cast<T*>(list_->At(i_)); }
    T* operator->() const { return static_cast<T*>(list_->At(i_)); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    // Any iterator that has reached the end of its list equals end().
    bool operator==(const iterator& o) const {
      return Done() ? o.Done() : list_ == o.list_ && i_ == o.i_;
    }

   private:
    bool Done() const { return list_ == nullptr || i_ >= list_->Size(); }
    const MemberList* list_ = nullptr;
    int32_t i_ = 0;
  };
  explicit MemberRange(const MemberList& list) : list_(&list) {}
  iterator begin() const { return iterator(list_, 0); }
  iterator end() const { return iterator(); }

 private:
  const MemberList* list_;
};
}  // namespace detail

// The children of a field: owning, insertion order; names may repeat. Exists only as a
// field's own (utField::Fields).
class OVNET_API utFields : public detail::MemberView<utFields> {
 public:
  // Create a field, add it under the name and name it (EFieldError for a ";"); its Parent
  // stays nullptr.
  utField& Add(std::string_view name);
  // The most recent member added under that name; EFieldsError "<name> não pertence à
  // lista de campos da mensagem." when there is none.
  utField& Get(std::string_view name) const;
  // The most recent member added under that name, or nullptr.
  utField* Find(std::string_view name) const;
  // Whether a member was added under that name.
  bool Exists(std::string_view name) const { return Find(name) != nullptr; }
  // Remove and free every member.
  void Clear();
  // A new enumerator on the first member; the caller owns it. It follows the field's
  // children as they are now, whenever asked.
  std::unique_ptr<acEnumerator> GetEnumerator() const;

 private:
  friend class utField;
  friend class detail::MemberView<utFields>;
  utFields() = default;
  const detail::MemberList& List() const;
};

// The attributes of a field: owning, insertion order; names are unique. Exists only as a
// field's own (utField::Attributes).
class OVNET_API utAttributes : public detail::MemberView<utAttributes> {
 public:
  // EAttributeError "Attribute '<name>' already exists." when one was added under that
  // name; else create, add and name a new attribute.
  utAttribute& Add(std::string_view name);
  // The member added under that name; EAttributeError "<name> não pertence à lista de
  // atributos do campo."
  utAttribute& Get(std::string_view name) const;
  // The member added under that name, or nullptr.
  utAttribute* Find(std::string_view name) const;
  // Whether a member was added under that name.
  bool Exists(std::string_view name) const { return Find(name) != nullptr; }
  // Remove and free every member.
  void Clear();
  // A new enumerator on the first member; the caller owns it. It follows the field's
  // attributes as they are now, whenever asked.
  std::unique_ptr<acEnumerator> GetEnumerator() const;

 private:
  friend class utField;
  friend class detail::MemberView<utAttributes>;
  utAttributes() = default;
  const detail::MemberList& List() const;
};

// Options of the XML writer.
enum utXMLOption : int { xoIndent = 1, xoNoDeclaration = 2, xoFullEmptyTags = 4 };
// Declaration line of the XML writer.
enum utXMLDeclaration : int { xdVersion = 0, xdLatin1 = 1 };

// Deepest nesting of children the readers (XML and wire) accept from outside. Real
// documents nest a handful of levels; the bound keeps the recursive walks of a tree
// (destruction, writing) well inside the call stack.
inline constexpr int kMaxFieldDepth = 2000;

// A tree node: a value with ordered attributes and ordered children.
// The collections are the field itself seen as a list (private bases without data), so
// that asking for them never allocates or writes.
class OVNET_API utField : public utValue, private utFields, private utAttributes {
 public:
  utField() = default;
  ~utField() override;
  utField(const utField&) = delete;
  utField& operator=(const utField&) = delete;

  // The children; the reference stays this field's for its lifetime.
  utFields& Fields() { return *this; }
  const utFields& Fields() const { return *this; }
  // The attributes; the reference stays this field's for its lifetime.
  utAttributes& Attributes() { return *this; }
  const utAttributes& Attributes() const { return *this; }
  // The field this one was added to by AddField; nullptr for a tree root and for a field
  // added by Fields().Add.
  utField* Parent() const {
    return (owner_ & kLoose) != 0 ? nullptr : reinterpret_cast<utField*>(owner_);
  }

  // Children and attributes in order, for range-for.
  detail::MemberRange<utField> Children() const {
    return detail::MemberRange<utField>(FieldMembers());
  }
  detail::MemberRange<utAttribute> AttributeList() const {
    return detail::MemberRange<utAttribute>(AttributeMembers());
  }

  // A new child of that name whose Parent is this field.
  utField& AddField(std::string_view name);
  // A new attribute; a name longer than 127 characters raises "The maximum attribute name
  // length quota (127) has been exceeded."; duplicates raise EAttributeError.
  utAttribute& AddAttribute(std::string_view name);
  // Fields().Get(name).
  utField& Field(std::string_view name) const { return Fields().Get(name); }
  // Attributes().Get(name).
  utAttribute& Attribute(std::string_view name) const { return Attributes().Get(name); }
  utField* FindField(std::string_view name) const { return Fields().Find(name); }
  utAttribute* FindAttribute(std::string_view name) const { return Attributes().Find(name); }
  bool HasField(std::string_view name) const { return Fields().Exists(name); }
  bool HasAttribute(std::string_view name) const { return Attributes().Exists(name); }
  bool HasFields() const { return FieldMembers().Size() > 0; }
  void ClearFields() { Fields().Clear(); }
  void ClearAttributes() { Attributes().Clear(); }
  // A new enumerator on the first child / attribute; the caller owns it.
  std::unique_ptr<acEnumerator> FieldEnumerator() const { return Fields().GetEnumerator(); }
  std::unique_ptr<acEnumerator> AttributeEnumerator() const { return Attributes().GetEnumerator(); }

  // Whether a dotted path ("A.B.@ID") names a child or attribute.
  bool PathExists(std::string_view path) const;
  // The value a dotted path names, or nullptr; with create, missing steps are added.
  utValue* FindPath(std::string_view path, bool create);

  // Deep copy of name, mark, value, attributes and children.
  void Assign(const utValue& source) override;

  // XML text of the whole document with this field as root element; raises the CDATA
  // error of AsCDATA (and then returns nothing).
  std::string GetXML(int options, utXMLDeclaration kind, std::string_view stylesheet = {}) const;
  // Append this field's element at nesting level depth to stream.
  void WriteXML(int depth, std::string& stream, int options) const;
  // Read an XML document into this field (after ClearFields and ClearAttributes when
  // clear); errors carry an excerpt and the position. What was added before stays.
  void LoadXML(std::string_view text, bool clear);

  // The wire node record of this field and its subtree.
  std::string Encode() const;
  // Append the wire node record to out.
  void EncodeTo(std::string& out) const;
  // Read a body (value, attribute and child blocks) from text[start, end) (0-based).
  void DecodeBody(std::string_view text, size_t start, size_t end);
  // Read attribute records from text[start, end) (0-based).
  void DecodeAttributes(std::string_view text, size_t start, size_t end);

 protected:
  void Rename(std::string_view name) override;

 private:
  friend class utFields;
  friend class utAttributes;
  friend class utAttribute;
  explicit utField(std::string_view name) : utValue(name) {}

  // Whether ancestor holds node, at any depth.
  static bool IsAncestor(const utField* ancestor, const utField* node);
  // The field whose collection holds this one, or nullptr.
  utField* Owner() const { return reinterpret_cast<utField*>(owner_ & ~kLoose); }

  // Both member lists of a field, allocated on the first change of either: most fields of
  // a tree are leaves, and a leaf then costs one pointer for them.
  struct MemberLists {
    detail::MemberList Fields;
    detail::MemberList Attributes;
    static void* operator new(std::size_t size) { return detail::PoolAllocate(size); }
    static void operator delete(void* p, std::size_t size) noexcept { detail::PoolFree(p, size); }
  };
  MemberLists& Members();
  const detail::MemberList& FieldMembers() const {
    return members_ ? members_->Fields : detail::NoMembers();
  }
  const detail::MemberList& AttributeMembers() const {
    return members_ ? members_->Attributes : detail::NoMembers();
  }

  // Marks an owner_ that is not a Parent (the field was added by Fields().Add).
  static constexpr uintptr_t kLoose = 1;
  uintptr_t owner_ = 0;  // the field whose child this is, and kLoose
  MemberLists* members_ = nullptr;
};

inline utField::MemberLists& utField::Members() {
  if (!members_) members_ = new MemberLists;
  return *members_;
}

inline const detail::MemberList& utFields::List() const {
  return static_cast<const utField&>(*this).FieldMembers();
}
inline const detail::MemberList& utAttributes::List() const {
  return static_cast<const utField&>(*this).AttributeMembers();
}

}  // namespace ovnet
