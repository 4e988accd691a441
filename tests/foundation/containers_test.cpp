/*
 * Exercises a string-keyed object hash, a linked list, a queue and a block allocator that works
 * across threads. The containers hold plain object pointers, and a constructor flag decides
 * whether they free them. The tests pair stack objects with non-owning containers and hand heap
 * objects to owning ones, since an owning container would delete a stack object. Destructions are
 * tallied in a local counter that is declared before whatever may still free objects at scope
 * exit. Hash and list are also walked through their shared enumeration interface, by cursor and by
 * enumerator.
 */
#include "acuContainers.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "acuPool.h"

namespace ovnet {
namespace {

// Counts its own destruction, so that tests see every free.
struct Counted : acObject {
  // Keeps the address of the caller's counter, so the counter must outlive the object, including
  // objects a container frees in its own destructor.
  explicit Counted(int& deaths, std::string tag = {}) : deaths_(&deaths), Tag(std::move(tag)) {}
  ~Counted() override { ++*deaths_; }
  int* deaths_;
  std::string Tag;
};

// Follows the item links directly, so the order seen is the enumeration order and not the bucket
// order; an empty hash gives an empty vector.
std::vector<std::string> KeysInOrder(const acObjectHash& h) {
  std::vector<std::string> keys;
  for (const THashItem* e = h.FirstItem(); e; e = e->NextItem) keys.push_back(e->Key);
  return keys;
}

// Goes through the cursor interface instead of the links. Last and Prior answer false once there
// is nothing left, which ends the loop. The interface hands out the object but not its key, so the
// cursor is cast back to the hash item it stands for.
std::vector<std::string> KeysBackwards(const acObjectHash& h) {
  std::vector<std::string> keys;
  acCursor cursor = nullptr;
  acObject* item = nullptr;
  for (bool ok = h.Last(cursor, item); ok; ok = h.Prior(cursor, item))
    keys.push_back(static_cast<THashItem*>(cursor)->Key);
  return keys;
}

TEST(ObjectHash, HashOfRotatesAndXors) {
  const acObjectHash h(11, false, false);
  struct Case {
    std::string key;
    uint32_t hash;
  };
  // The values fit a left rotation by two bits before each byte is xored in. For "abc": 0x61
  // becomes 0x184, xor 0x62 gives 0x1E6, which becomes 0x798, xor 0x63 gives 0x7FB, or 2043.
  // Seventeen letters mean sixteen rotations, a full 32 bits, so the first letter is back in its
  // starting place.
  const Case cases[] = {
      {"", 0u},        {"a", 0x61u},
      {"abc", 2043u},  {std::string(17, 'a'), 2863311563u},  // the top bits come back at the bottom
      {"\xFF", 0xFFu},                                       // bytes are unsigned
  };
  for (const auto& c : cases) EXPECT_EQ(h.HashOf(c.key), c.hash) << "key \"" << c.key << "\"";
}

TEST(ObjectHash, KeysLandInTheirHashModuloBucket) {
  // Each pair shares a bucket: "abc" (2043) and "\x08" in bucket 8, "" and "\x0B" in 0.
  const std::pair<std::string, std::string> pairs[] = {{"abc", "\x08"}, {"", "\x0B"}};
  for (const auto& [older, newer] : pairs) {
    acObjectHash h(11, false, false);
    acObject a, b;
    h.Add(older, &a);
    h.Add(newer, &b);
    // FindSlot answers the address of the link that points at the item, not the item. The newer
    // key sits at the front of its chain, so the older key's link must be the NextInBucket field
    // inside the newer item. Equal addresses prove both the shared bucket and the order within it.
    THashItem** head = h.FindSlot(newer);
    ASSERT_NE(head, nullptr);
    ASSERT_NE(*head, nullptr);
    EXPECT_EQ(h.FindSlot(older), &(*head)->NextInBucket) << "key \"" << older << "\"";
  }
}

TEST(ObjectHash, DuplicatesEnumerateInOrderAndFindAnswersTheNewest) {
  acObjectHash h(11, false, false);
  acObject first, second, other;
  h.Add("MESSAGE", &first);
  h.Add("Code", &other);
  h.Add("MESSAGE", &second);
  EXPECT_EQ(h.Count(), 3);
  EXPECT_EQ(KeysInOrder(h), (std::vector<std::string>{"MESSAGE", "Code", "MESSAGE"}));
  EXPECT_EQ(h.FirstItem()->Item, &first);
  EXPECT_EQ(h.LastItem()->Item, &second);
  EXPECT_EQ(h.Find("MESSAGE"), &second);
}

TEST(ObjectHash, FindIsExactAndCaseSensitive) {
  acObjectHash h(11, false, false);
  EXPECT_EQ(h.Find("Code"), nullptr);  // nothing ever added
  // Before the first Add there is not even a link to point at, so the slot itself is null. Once
  // items exist, a missing key gives a valid slot holding null, as checked below.
  EXPECT_EQ(h.FindSlot("Code"), nullptr);
  acObject code, empty;
  h.Add("Code", &code);
  h.Add("", &empty);
  EXPECT_EQ(h.Find("Code"), &code);
  EXPECT_EQ(h.Find(""), &empty);
  EXPECT_EQ(h.Find("CODE"), nullptr);
  EXPECT_EQ(h.Find("Cod"), nullptr);
  EXPECT_EQ(h.Find("Code "), nullptr);
  THashItem** missing = h.FindSlot("CODE");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(*missing, nullptr);  // the chain's terminating link
}

TEST(ObjectHash, CollidingKeysStayApart) {
  // Every key in one chain: lookup must compare keys, not hashes.
  struct OneBucket : acObjectHash {
    OneBucket() : acObjectHash(11, false, false) {}
    // With 7 for each key, all items go to one bucket, and looking up "d" has to pass all three
    // entries before it may answer null.
    uint32_t HashOf(std::string_view) const override { return 7; }
  } h;
  acObject a, b, c;
  h.Add("a", &a);
  h.Add("b", &b);
  h.Add("c", &c);
  EXPECT_EQ(h.Find("a"), &a);
  EXPECT_EQ(h.Find("b"), &b);
  EXPECT_EQ(h.Find("c"), &c);
  EXPECT_EQ(h.Find("d"), nullptr);
}

// Sorting affects enumeration only: of two equal keys the older is listed first, yet Find still
// answers the newer one.
TEST(ObjectHash, SortedEnumeratesInByteOrderAndEqualKeysGoLast) {
  acObjectHash h(11, false, true);
  acObject b, a1, B, ab, a2, high, z;
  h.Add("b", &b);
  h.Add("a", &a1);
  h.Add("B", &B);
  h.Add("ab", &ab);
  h.Add("a", &a2);
  h.Add("\xE9", &high);  // unsigned: after every ASCII key
  h.Add("z", &z);
  // "B" (0x42) precedes "a" (0x61) because case is not folded, and "a" precedes "ab" because a
  // prefix sorts first.
  const std::vector<std::string> expected{"B", "a", "a", "ab", "b", "z", "\xE9"};
  EXPECT_EQ(KeysInOrder(h), expected);
  EXPECT_EQ(KeysBackwards(h), std::vector<std::string>(expected.rbegin(), expected.rend()));
  EXPECT_EQ(h.FirstItem()->NextItem->Item, &a1);
  EXPECT_EQ(h.FirstItem()->NextItem->NextItem->Item, &a2);
  EXPECT_EQ(h.Find("a"), &a2);
}

TEST(ObjectHash, InsertionOrderWalksBothWays) {
  acObjectHash h(11, false, false);
  acObject x;
  // One object may be stored under several keys only because this hash does not own it; an owning
  // hash would free it three times.
  for (const char* k : {"z", "a", "m"}) h.Add(k, &x);
  EXPECT_EQ(KeysBackwards(h), (std::vector<std::string>{"m", "a", "z"}));
}

TEST(ObjectHash, ClearFreesOwnedObjectsExactlyOnce) {
  for (bool owns : {false, true}) {
    SCOPED_TRACE(owns ? "owning" : "not owning");
    int deaths = 0;
    // Declared outside the inner block so that objects the hash does not own survive it, and after
    // the counter because their destructors still write to it.
    std::vector<std::unique_ptr<Counted>> keep;
    {
      acObjectHash h(11, owns, false);
      for (const char* k : {"MESSAGE", "MESSAGE", "Code", ""}) {
        auto obj = std::make_unique<Counted>(deaths);
        // The smart pointer lets go only after Add has returned, so an exception from Add would
        // not leak the object.
        h.Add(k, obj.get());
        if (owns)
          obj.release();  // the hash frees it
        else
          keep.push_back(std::move(obj));
      }
      h.Clear();
      // Four, not three: the two "MESSAGE" entries are separate items and each one's object is
      // freed.
      EXPECT_EQ(deaths, owns ? 4 : 0);
      EXPECT_EQ(h.Count(), 0);
      EXPECT_EQ(h.FirstItem(), nullptr);
      EXPECT_EQ(h.LastItem(), nullptr);
      EXPECT_EQ(h.Find("MESSAGE"), nullptr);

      // Usable again after Clear; destruction frees what is left.
      auto again = std::make_unique<Counted>(deaths);
      h.Add("again", again.get());
      EXPECT_EQ(h.Find("again"), again.get());
      if (owns)
        again.release();
      else
        keep.push_back(std::move(again));
    }
    // The fifth death comes from the hash's destructor, which frees the object added after Clear.
    EXPECT_EQ(deaths, owns ? 5 : 0);
  }
}

TEST(ObjectHash, RejectsSizesBelowOne) {
  EXPECT_THROW(acObjectHash(0, false, false), std::invalid_argument);
  EXPECT_THROW(acObjectHash(-1, false, false), std::invalid_argument);
  EXPECT_NO_THROW(acObjectHash(1, false, false));
}

TEST(Enumeration, EmptyContainersAnswerNothing) {
  const acObjectHash h(11, false, false);
  const acObjectLinkedList l(false);
  for (const acEnumeratedList* list :
       {static_cast<const acEnumeratedList*>(&h), static_cast<const acEnumeratedList*>(&l)}) {
    acObject dummy;
    // Both outputs start out non-null, so the null checks pass only if First and Last overwrite
    // them even when they fail.
    acCursor cursor = &dummy;
    acObject* item = &dummy;
    EXPECT_FALSE(list->First(cursor, item));
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(item, nullptr);
    cursor = &dummy;
    item = &dummy;
    EXPECT_FALSE(list->Last(cursor, item));
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(item, nullptr);

    auto e = list->GetEnumerator();
    EXPECT_TRUE(e->Bof());
    EXPECT_TRUE(e->Eof());
    EXPECT_EQ(e->Current(), nullptr);
    e->Next();  // harmless at the end
    EXPECT_TRUE(e->Eof());
    EXPECT_EQ(e->Current(), nullptr);
  }
}

TEST(Enumeration, EnumeratorWalksEveryElementOnce) {
  acObject a, b, c;
  acObjectHash h(11, false, false);
  h.Add("x", &a);
  h.Add("y", &b);
  h.Add("x", &c);
  acObjectLinkedList l(false);
  l.Add(&a);
  l.Add(&b);
  l.Add(&c);
  for (const acEnumeratedList* list :
       {static_cast<const acEnumeratedList*>(&h), static_cast<const acEnumeratedList*>(&l)}) {
    std::vector<acObject*> seen;
    auto e = list->GetEnumerator();
    // Bof is false already on the first element of a filled list; it is not a sign of standing at
    // the start.
    EXPECT_FALSE(e->Bof());
    for (; !e->Eof(); e->Next()) seen.push_back(e->Current());
    EXPECT_EQ(seen, (std::vector<acObject*>{&a, &b, &c}));
    EXPECT_EQ(e->Current(), nullptr);
    EXPECT_FALSE(e->Bof());  // Next leaves Bof alone
    // First rewinds an enumerator that has run off the end, so it can be used for a second walk.
    e->First();
    EXPECT_EQ(e->Current(), &a);
  }
}

TEST(LinkedList, ClearFreesOnlyOwnedItems) {
  for (bool owns : {false, true}) {
    SCOPED_TRACE(owns ? "owning" : "not owning");
    int deaths = 0;
    Counted a(deaths), b(deaths);  // outlive the list when not owned
    {
      acObjectLinkedList l(owns);
      if (owns) {
        l.Add(std::make_unique<Counted>(deaths).release());
        l.Add(std::make_unique<Counted>(deaths).release());
      } else {
        l.Add(&a);
        // Add answers the new node, whose PriorItem leads back to the node added before it.
        TLinkedItem* node = l.Add(&b);
        EXPECT_EQ(node->Item, &b);
        EXPECT_EQ(node->PriorItem->Item, &a);
      }
      EXPECT_EQ(l.Count(), 2);
      l.Clear();
      EXPECT_EQ(l.Count(), 0);
      EXPECT_EQ(deaths, owns ? 2 : 0);
      // Left in the list on purpose: the destructor must free it, which brings the count from 2 to
      // 3.
      if (owns) l.Add(std::make_unique<Counted>(deaths).release());
    }
    EXPECT_EQ(deaths, owns ? 3 : 0);
  }
}

TEST(ObjectQueue, PopHandsItemsOutInOrderAndNeverFrees) {
  int deaths = 0;
  acObjectQueue q(true);
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.Count(), 0);

  auto first = std::make_unique<Counted>(deaths, "first");
  auto second = std::make_unique<Counted>(deaths, "second");
  // Push answers the object it was given. Ownership is released only afterwards, so until then the
  // smart pointer still covers a failing Push.
  EXPECT_EQ(q.Push(first.get()), first.get());
  first.release();
  EXPECT_EQ(q.Push(second.get()), second.get());
  second.release();
  EXPECT_EQ(q.Count(), 2);

  // Pop hands over the object, so the caller must free it. Deleting through the base type works
  // because the base destructor is virtual.
  std::unique_ptr<acObject> popped(q.Pop());
  EXPECT_EQ(static_cast<Counted*>(popped.get())->Tag, "first");
  EXPECT_EQ(q.Count(), 1);
  acCursor cursor = nullptr;
  acObject* item = nullptr;
  ASSERT_TRUE(q.First(cursor, item));
  // The second node is now the head. Its back link must be cleared, or a backward walk would step
  // onto the node just removed.
  EXPECT_EQ(static_cast<TLinkedItem*>(cursor)->PriorItem, nullptr);
  EXPECT_EQ(deaths, 0);

  std::unique_ptr<acObject> last(q.Pop());
  EXPECT_EQ(static_cast<Counted*>(last.get())->Tag, "second");
  EXPECT_EQ(deaths, 0);  // ownership passed to us even though the queue owns objects
  EXPECT_EQ(q.Count(), 0);
  EXPECT_FALSE(q.First(cursor, item));
  EXPECT_FALSE(q.Last(cursor, item));
  EXPECT_EQ(q.Pop(), nullptr);

  // Both ends were reset: a new push is first and last.
  auto third = std::make_unique<Counted>(deaths, "third");
  // Nothing pops this one, so the owning queue frees it at the end of the test, while the counter
  // is still alive.
  q.Push(third.release());
  ASSERT_TRUE(q.Last(cursor, item));
  EXPECT_EQ(static_cast<Counted*>(item)->Tag, "third");
  ASSERT_TRUE(q.First(cursor, item));
  EXPECT_EQ(static_cast<Counted*>(item)->Tag, "third");
}

// Connection threads come and go, and a message is often freed on another thread than the
// one that built it: blocks a thread freed must serve others once it has ended.
TEST(NodePool, BlocksFreedOnAnEndedThreadServeOtherThreads) {
  if (!detail::kPoolEnabled) GTEST_SKIP() << "plain new and delete under AddressSanitizer";
  constexpr size_t kSize = 200;  // a size class nothing else here uses
  std::vector<void*> blocks(1000);
  // Each thread is joined before the next starts, so the shared vector needs no lock, and the
  // allocating thread has ended before another frees its blocks.
  std::thread([&] {
    for (void*& b : blocks) b = detail::PoolAllocate(kSize);
  }).join();
  std::thread([&] {
    for (void* b : blocks) detail::PoolFree(b, kSize);
  }).join();

  // The addresses are copied first because the third thread overwrites the vector with its own
  // blocks.
  const std::set<void*> freed(blocks.begin(), blocks.end());
  size_t reused = 0;
  std::thread([&] {
    for (void*& b : blocks) {
      b = detail::PoolAllocate(kSize);
      // A set counts an address as 0 or 1, so the sum reaches 1000 only if each block handed out
      // is one freed earlier.
      reused += freed.count(b);
    }
    for (void* b : blocks) detail::PoolFree(b, kSize);
  }).join();
  EXPECT_EQ(reused, blocks.size());
}

}  // namespace
}  // namespace ovnet
