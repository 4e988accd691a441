#pragma once
// Object containers: a string-keyed hash with ordered enumeration, a doubly linked list
// and a FIFO queue. Containers always own their entries and keys; they own the stored
// objects only when OwnsObjects is set. Nothing here locks: one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "acuExport.h"
#include "acuObject.h"
#include "acuPool.h"

namespace ovnet {

// Entry of an acObjectHash: chained in its bucket and in the enumeration order.
struct THashItem {
  THashItem* NextInBucket = nullptr;
  THashItem* NextItem = nullptr;
  THashItem* PriorItem = nullptr;
  std::string Key;
  acObject* Item = nullptr;

  // Entries come from the node pool: trees hold one per field and attribute.
  static void* operator new(std::size_t size) { return detail::PoolAllocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept { detail::PoolFree(p, size); }
};

// Node of an acObjectLinkedList.
struct TLinkedItem {
  TLinkedItem* NextItem = nullptr;
  TLinkedItem* PriorItem = nullptr;
  acObject* Item = nullptr;
};

class acEnumerator;

// Opaque cursor: the entry (THashItem* or TLinkedItem*) a walk stands on, or nullptr.
using acCursor = void*;

// A container walked through four cursor operations.
class OVNET_API acEnumeratedList : public acObject {
 public:
  // Move onto the first element; false (cursor and item nullptr) when empty.
  virtual bool First(acCursor& cursor, acObject*& item) const = 0;
  // Move onto the last element; false (cursor and item nullptr) when empty.
  virtual bool Last(acCursor& cursor, acObject*& item) const = 0;
  // Move the cursor to the following element; false (cursor and item nullptr) at the end.
  virtual bool Next(acCursor& cursor, acObject*& item) const = 0;
  // Move the cursor to the preceding element; false (cursor and item nullptr) at the start.
  virtual bool Prior(acCursor& cursor, acObject*& item) const = 0;
  // Number of elements.
  virtual int32_t Count() const = 0;

  // A new enumerator positioned on the first element; the caller owns it.
  std::unique_ptr<acEnumerator> GetEnumerator() const;
};

// Forward cursor over an acEnumeratedList. Owns nothing; the list must outlive it and must
// not be cleared while it is in use.
class OVNET_API acEnumerator : public acObject {
 public:
  explicit acEnumerator(const acEnumeratedList& list);

  // Ask the list for its first element; Bof and Eof both become "there is none".
  void First();
  // Move on; Eof becomes "there is no further element". Does nothing once Eof is set.
  void Next();

  acObject* Current() const { return current_; }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }

 private:
  const acEnumeratedList* list_;
  acObject* current_ = nullptr;
  acCursor cursor_ = nullptr;
  bool bof_ = true;
  bool eof_ = true;
};

// String-keyed hash with a fixed number of buckets and insertion-ordered (or sorted)
// enumeration. Keys may repeat; Find answers the most recently added entry of a key.
// The bucket array is allocated on the first Add, so an empty hash costs no allocation.
class OVNET_API acObjectHash : public acEnumeratedList {
 public:
  // size buckets (at least 1, else std::invalid_argument); owns the stored objects when
  // ownsObjects; enumerates in ascending byte order of keys when sorted.
  acObjectHash(int32_t size, bool ownsObjects, bool sorted);
  ~acObjectHash() override;
  acObjectHash(const acObjectHash&) = delete;
  acObjectHash& operator=(const acObjectHash&) = delete;

  // Insert an entry (no duplicate check).
  void Add(std::string_view key, acObject* item);
  // Item of the most recent entry with this key, or nullptr.
  acObject* Find(std::string_view key) const;
  // Link holding the entry of the key (bucket head or a NextInBucket), or the chain's
  // terminating nullptr link when the key is absent; nullptr when nothing was ever added.
  THashItem** FindSlot(std::string_view key) const;
  // Remove every entry, freeing owned objects bucket by bucket.
  void Clear();

  // Rotate-left-2-and-xor hash of the key's bytes.
  virtual uint32_t HashOf(std::string_view key) const;

  bool First(acCursor& cursor, acObject*& item) const override;
  bool Last(acCursor& cursor, acObject*& item) const override;
  bool Next(acCursor& cursor, acObject*& item) const override;
  bool Prior(acCursor& cursor, acObject*& item) const override;
  int32_t Count() const override { return count_; }

  // First entry in enumeration order (nullptr when empty); walk on with NextItem.
  const THashItem* FirstItem() const { return first_; }
  const THashItem* LastItem() const { return last_; }
  int32_t BucketCount() const { return size_; }
  bool OwnsObjects() const { return owns_; }
  bool Sorted() const { return sorted_; }

 private:
  THashItem** buckets_ = nullptr;  // from the node pool on first Add
  THashItem* first_ = nullptr;
  THashItem* last_ = nullptr;
  int32_t count_ = 0;
  int32_t size_;
  bool owns_;
  bool sorted_;
};

// Doubly linked list of objects.
class OVNET_API acObjectLinkedList : public acEnumeratedList {
 public:
  explicit acObjectLinkedList(bool ownsObjects);
  ~acObjectLinkedList() override;
  acObjectLinkedList(const acObjectLinkedList&) = delete;
  acObjectLinkedList& operator=(const acObjectLinkedList&) = delete;

  // Append the item at the tail; answers the new node.
  TLinkedItem* Add(acObject* item);
  // Remove every node, freeing the items when the list owns them.
  void Clear();

  bool First(acCursor& cursor, acObject*& item) const override;
  bool Last(acCursor& cursor, acObject*& item) const override;
  bool Next(acCursor& cursor, acObject*& item) const override;
  bool Prior(acCursor& cursor, acObject*& item) const override;
  int32_t Count() const override { return count_; }

  bool OwnsObjects() const { return owns_; }

 protected:
  TLinkedItem* first_ = nullptr;
  TLinkedItem* last_ = nullptr;
  int32_t count_ = 0;
  bool owns_;
};

// FIFO queue of objects. Pop hands ownership of the item to the caller.
class OVNET_API acObjectQueue : public acObjectLinkedList {
 public:
  using acObjectLinkedList::acObjectLinkedList;

  // Append the item; answers it.
  acObject* Push(acObject* item);
  // Remove the head node and answer its item (never freed here), or nullptr when empty.
  acObject* Pop();
};

}  // namespace ovnet
