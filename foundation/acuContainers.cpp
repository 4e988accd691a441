/*
 * Implements a chained hash and a linked list that share one cursor protocol, plus a queue on top
 * of the list. Each hash entry sits in two structures at once: its bucket chain, which serves
 * lookup, and a doubly linked order list, which serves enumeration. An enumerator drives either
 * container through First and Next and keeps the cursor between calls. A cursor is a bare entry
 * pointer, so clearing the container or popping that node leaves it dangling.
 */
#include "acuContainers.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace ovnet {

std::unique_ptr<acEnumerator> acEnumeratedList::GetEnumerator() const {
  return std::make_unique<acEnumerator>(*this);
}

acEnumerator::acEnumerator(const acEnumeratedList& list) : list_(&list) {
  First();
}

// Next leaves bof_ alone, so after this call it stays true only for a list that was empty.
void acEnumerator::First() {
  bool found = list_->First(cursor_, current_);
  bof_ = !found;
  eof_ = !found;
}

void acEnumerator::Next() {
  if (eof_) return;  // the cursor no longer references an entry
  eof_ = !list_->Next(cursor_, current_);
}

namespace {

// Shared cursor step over entries that carry NextItem/PriorItem/Item.
template <class Entry>
bool Reach(Entry* entry, acCursor& cursor, acObject*& item) {
  // Cursor and item are written even when entry is null, so a failed step leaves no stale values
  // behind.
  cursor = entry;
  item = entry ? entry->Item : nullptr;
  return entry != nullptr;
}

size_t BucketBytes(int32_t buckets) {
  return static_cast<size_t>(buckets) * sizeof(THashItem*);
}

bool KeyLess(std::string_view a, std::string_view b) {
  // std::string_view compares chars as unsigned via char_traits<char>::compare (memcmp).
  return a.compare(b) < 0;
}

}  // namespace

acObjectHash::acObjectHash(int32_t size, bool ownsObjects, bool sorted)
    : size_(size), owns_(ownsObjects), sorted_(sorted) {
  if (size < 1)
    throw std::invalid_argument("acObjectHash needs at least 1 bucket (got " +
                                std::to_string(size) + ")");
}

acObjectHash::~acObjectHash() {
  Clear();
  if (buckets_) detail::PoolFree(buckets_, BucketBytes(size_));
}

// Bytes are taken as unsigned so that those above 127 do not sign-extend into the high bits. For
// "AB", h goes from 65 to (65 << 2) ^ 66 = 326, which lands in bucket 6 of 10.
uint32_t acObjectHash::HashOf(std::string_view key) const {
  uint32_t h = 0;
  for (unsigned char b : key) h = ((h << 2) | (h >> 30)) ^ b;
  return h;
}

void acObjectHash::Add(std::string_view key, acObject* item) {
  if (!buckets_) {
    buckets_ = static_cast<THashItem**>(detail::PoolAllocate(BucketBytes(size_)));
    // Chain walks stop at a null link, so every head must be null before the first lookup.
    std::uninitialized_fill_n(buckets_, size_, nullptr);
  }
  const uint32_t index = HashOf(key) % static_cast<uint32_t>(size_);
  // The new entry becomes the bucket head, which is why a lookup meets the newest of several equal
  // keys first.
  auto* entry = new THashItem{buckets_[index], nullptr, nullptr, std::string(key), item};
  buckets_[index] = entry;

  if (!first_) {
    first_ = last_ = entry;
  } else {
    THashItem* before = nullptr;
    if (sorted_) {
      // A linear walk finds the first strictly greater key: adding "b" to "a", "c" stops at "c".
      // Equal keys are passed over, so duplicates enumerate in insertion order.
      for (THashItem* e = first_; e; e = e->NextItem)
        if (KeyLess(entry->Key, e->Key)) {
          before = e;
          break;
        }
    }
    if (before) {
      entry->NextItem = before;
      entry->PriorItem = before->PriorItem;
      if (before->PriorItem)
        before->PriorItem->NextItem = entry;
      else
        first_ = entry;
      before->PriorItem = entry;
    } else {
      // Reached by unsorted hashes and by sorted keys that no existing key exceeds.
      last_->NextItem = entry;
      entry->PriorItem = last_;
      last_ = entry;
    }
  }
  ++count_;
}

THashItem** acObjectHash::FindSlot(std::string_view key) const {
  if (!buckets_) return nullptr;
  THashItem** link = &buckets_[HashOf(key) % static_cast<uint32_t>(size_)];
  while (*link && (*link)->Key != key) link = &(*link)->NextInBucket;
  return link;
}

acObject* acObjectHash::Find(std::string_view key) const {
  THashItem** link = FindSlot(key);
  return link && *link ? (*link)->Item : nullptr;
}

void acObjectHash::Clear() {
  // A count above zero also guarantees that buckets_ is allocated.
  if (count_ > 0) {
    for (int32_t i = 0; i < size_; ++i) {
      THashItem* e = buckets_[i];
      buckets_[i] = nullptr;
      while (e) {
        THashItem* next = e->NextInBucket;
        if (next) {
          // Freeing is a walk through scattered nodes: ask for the next ones early.
          __builtin_prefetch(next->NextInBucket);
          __builtin_prefetch(next->Item);
        }
        // An owning hash must hold an object only once, or it would be deleted twice here.
        if (owns_) delete e->Item;
        delete e;
        e = next;
      }
    }
  }
  // The bucket array is kept for later Adds; the destructor frees it.
  first_ = last_ = nullptr;
  count_ = 0;
}

bool acObjectHash::First(acCursor& cursor, acObject*& item) const {
  return Reach(first_, cursor, item);
}
bool acObjectHash::Last(acCursor& cursor, acObject*& item) const {
  return Reach(last_, cursor, item);
}
bool acObjectHash::Next(acCursor& cursor, acObject*& item) const {
  // The cursor must stand on an entry, since a null one would be dereferenced.
  return Reach(static_cast<THashItem*>(cursor)->NextItem, cursor, item);
}
bool acObjectHash::Prior(acCursor& cursor, acObject*& item) const {
  return Reach(static_cast<THashItem*>(cursor)->PriorItem, cursor, item);
}

acObjectLinkedList::acObjectLinkedList(bool ownsObjects) : owns_(ownsObjects) {}

acObjectLinkedList::~acObjectLinkedList() {
  Clear();
}

TLinkedItem* acObjectLinkedList::Add(acObject* item) {
  auto* node = new TLinkedItem{nullptr, last_, item};
  if (last_)
    last_->NextItem = node;
  else
    first_ = node;
  last_ = node;
  ++count_;
  return node;
}

void acObjectLinkedList::Clear() {
  for (TLinkedItem* n = first_; n;) {
    TLinkedItem* next = n->NextItem;
    if (owns_) delete n->Item;
    delete n;
    n = next;
  }
  first_ = last_ = nullptr;
  count_ = 0;
}

bool acObjectLinkedList::First(acCursor& cursor, acObject*& item) const {
  return Reach(first_, cursor, item);
}
bool acObjectLinkedList::Last(acCursor& cursor, acObject*& item) const {
  return Reach(last_, cursor, item);
}
bool acObjectLinkedList::Next(acCursor& cursor, acObject*& item) const {
  return Reach(static_cast<TLinkedItem*>(cursor)->NextItem, cursor, item);
}
bool acObjectLinkedList::Prior(acCursor& cursor, acObject*& item) const {
  return Reach(static_cast<TLinkedItem*>(cursor)->PriorItem, cursor, item);
}

acObject* acObjectQueue::Push(acObject* item) {
  Add(item);
  return item;
}

// The item survives even when owns_ is set, because only the node is deleted.
acObject* acObjectQueue::Pop() {
  TLinkedItem* head = first_;
  if (!head) return nullptr;
  acObject* item = head->Item;
  first_ = head->NextItem;
  if (first_)
    first_->PriorItem = nullptr;
  else
    last_ = nullptr;
  delete head;
  --count_;
  return item;
}

}  // namespace ovnet
