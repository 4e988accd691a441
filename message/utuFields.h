#pragma once
// Named values and field trees. A utField owns its attributes and children (and so its
// whole subtree); Parent is a plain back reference. Nothing here locks: a tree, and the
// unit-wide MessageFormats, are used by one thread at a time.

#include <cstdint>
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

// A named value with a CDATA mark.
class OVNET_API utValue : public acObject {
 public:
  utValue() = default;

  // The value's name.
  const std::string& Name() const { return name_; }
  // Store the name; raises EFieldError when it contains ";" (the name stays unchanged).
  void SetName(std::string_view name);

  // Whether the value is null (never set, or set to null).
  bool IsNull() const { return std::holds_alternative<utNull>(value_); }
  // The CDATA mark.
  bool IsCDATA() const { return cdata_; }
  // Set or clear the CDATA mark.
  void SetCDATA(bool mark) { cdata_ = mark; }

  // The value as text (empty for null and empty).
  std::string AsText() const;
  // Append AsText to out without a temporary for text values.
  void AppendText(std::string& out) const;
  // Store a text; a text wrapped whole in a CDATA section is unwrapped and sets the mark.
  void SetAsText(std::string_view text);
  // 0 for null, else the converted value; raises the conversion error prefixed "<name>: ".
  int32_t AsInteger() const;
  // Store an integer.
  void SetAsInteger(int32_t value) { value_ = int64_t{value}; }
  // The text inside a CDATA section; raises "Invalid Character Sequence: ]]> in CDATA tag
  // <name>" when the text holds "]]>".
  std::string AsCDATA() const;

  // The raw value.
  const utVariant& Value() const { return value_; }
  // Store a copy of a raw value.
  void SetValue(const utVariant& value) { value_ = value; }

  // Copy name, CDATA mark and value.
  virtual void Assign(const utValue& source);

  // Values, attributes and fields come from the node pool: a tree holds one per node.
  static void* operator new(std::size_t size) { return detail::PoolAllocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept { detail::PoolFree(p, size); }

 protected:
  std::string name_;
  utVariant value_;
  bool cdata_ = false;
};

// An attribute of a field.
class OVNET_API utAttribute : public utValue {};

class utField;

namespace detail {
// Forward range over the members of a collection, in enumeration order.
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
    explicit iterator(const THashItem* e) : e_(e) {}
    T& operator*() const { return *static_cast<T*>(e_->Item); }
    T* operator->() const { return static_cast<T*>(e_->Item); }
    iterator& operator++() {
      e_ = e_->NextItem;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const iterator&) const = default;

   private:
    const THashItem* e_ = nullptr;
  };
  explicit MemberRange(const THashItem* first) : first_(first) {}
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(); }

 private:
  const THashItem* first_;
};
}  // namespace detail

// The children of a field: 11 buckets, owning, insertion order; names may repeat.
class OVNET_API utFields : public acObjectHash {
 public:
  utFields() : acObjectHash(11, true, false) {}
  // Create a field, add it under the name and name it (EFieldError for a ";").
  utField& Add(std::string_view name);
  // The most recent member of that name; EFieldsError "<name> não pertence à lista de
  // campos da mensagem." when there is none.
  utField& Get(std::string_view name) const;
  // The most recent member of that name, or nullptr.
  utField* Find(std::string_view name) const;
  // Whether a member of that name exists.
  bool Exists(std::string_view name) const { return Find(name) != nullptr; }
};

// The attributes of a field: 11 buckets, owning, insertion order; names are unique.
class OVNET_API utAttributes : public acObjectHash {
 public:
  utAttributes() : acObjectHash(11, true, false) {}
  // EAttributeError "Attribute '<name>' already exists." for a duplicate; else create,
  // add and name a new attribute.
  utAttribute& Add(std::string_view name);
  // The member; EAttributeError "<name> não pertence à lista de atributos do campo."
  utAttribute& Get(std::string_view name) const;
  // The member, or nullptr.
  utAttribute* Find(std::string_view name) const;
  // Whether a member of that name exists.
  bool Exists(std::string_view name) const { return Find(name) != nullptr; }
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
class OVNET_API utField : public utValue {
 public:
  utField() = default;
  utField(const utField&) = delete;
  utField& operator=(const utField&) = delete;

  utFields& Fields() { return fields_; }
  const utFields& Fields() const { return fields_; }
  utAttributes& Attributes() { return attributes_; }
  const utAttributes& Attributes() const { return attributes_; }
  // The field this one was added to by AddField; nullptr for a tree root.
  utField* Parent() const { return parent_; }

  // Children and attributes in order, for range-for.
  detail::MemberRange<utField> Children() const {
    return detail::MemberRange<utField>(fields_.FirstItem());
  }
  detail::MemberRange<utAttribute> AttributeList() const {
    return detail::MemberRange<utAttribute>(attributes_.FirstItem());
  }

  // A new child of that name whose Parent is this field.
  utField& AddField(std::string_view name);
  // A new attribute; a name longer than 127 characters raises "The maximum attribute name
  // length quota (127) has been exceeded."; duplicates raise EAttributeError.
  utAttribute& AddAttribute(std::string_view name);
  // Fields().Get(name).
  utField& Field(std::string_view name) const { return fields_.Get(name); }
  // Attributes().Get(name).
  utAttribute& Attribute(std::string_view name) const { return attributes_.Get(name); }
  utField* FindField(std::string_view name) const { return fields_.Find(name); }
  utAttribute* FindAttribute(std::string_view name) const { return attributes_.Find(name); }
  bool HasField(std::string_view name) const { return fields_.Exists(name); }
  bool HasAttribute(std::string_view name) const { return attributes_.Exists(name); }
  bool HasFields() const { return fields_.Count() > 0; }
  void ClearFields() { fields_.Clear(); }
  void ClearAttributes() { attributes_.Clear(); }
  // A new enumerator on the first child / attribute; the caller owns it.
  std::unique_ptr<acEnumerator> FieldEnumerator() const { return fields_.GetEnumerator(); }
  std::unique_ptr<acEnumerator> AttributeEnumerator() const { return attributes_.GetEnumerator(); }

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

 private:
  // Whether ancestor is reached from node through Parent links.
  static bool IsAncestor(const utField* ancestor, const utField* node);

  utFields fields_;
  utAttributes attributes_;
  utField* parent_ = nullptr;
};

}  // namespace ovnet
