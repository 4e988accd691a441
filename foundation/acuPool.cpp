#include "acuPool.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace ovnet::detail {

#if defined(OVNET_POOL_OFF)

void* PoolAllocate(std::size_t size) {
  return ::operator new(size);
}
void PoolFree(void* block, std::size_t size) noexcept {
  ::operator delete(block, size);
}
long long PoolBytesInUse() noexcept {
  return 0;
}

#else

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = kPoolMaxSize / kGrain;
// Blocks moved between a thread and the shared lists at a time. A thread keeps up to two
// batches per class, so that alternating allocation and release never reaches the lock.
constexpr uint32_t kBatch = 64;
constexpr std::size_t kSlabSize = std::size_t{1} << 20;
static_assert(kBatch * kPoolMaxSize <= kSlabSize);

// A free block. The first block of a batch on the shared lists also links the next batch
// and counts the blocks of its own list.
struct Block {
  Block* Next;
  Block* NextBatch;
  uint32_t Count;
};

// Class c holds blocks of (c + 1) * kGrain bytes; every block can hold a Block.
constexpr std::size_t ClassOf(std::size_t size) {
  return ((size < sizeof(Block) ? sizeof(Block) : size) + kGrain - 1) / kGrain - 1;
}

// Each class carves from a slab of its own, so that blocks allocated one after another lie
// one after another: walking a tree then reads a few sequential streams.
struct Shared {
  std::mutex Lock;
  Block* Batches[kClasses] = {};
  char* Slab[kClasses] = {};
  std::size_t SlabLeft[kClasses] = {};
};

// Never destroyed: blocks are still freed while static objects are destroyed.
Shared& Central() {
  static Shared* const shared = new Shared;
  return *shared;
}

// Fresh until the thread first needs the shared lists; Exited once its blocks were handed
// back at thread end (later releases on that thread then go straight to the shared lists).
enum class State : uint8_t { Fresh, Live, Exited };

struct ThreadCache {
  Block* Head[kClasses];
  uint32_t Count[kClasses];
  long long InUse;
  State Mode;
};

// Trivial, so that the fast paths need no initialisation check. Initial-exec, as allocators'
// caches are: a general-dynamic access calls into the loader, and the fast paths then save
// registers around that call.
constinit thread_local ThreadCache tCache [[gnu::tls_model("initial-exec")]]{};

// Put a list of count blocks on the shared list of class c as one batch.
void PushBatch(std::size_t c, Block* first, uint32_t count) {
  first->Count = count;
  Shared& s = Central();
  std::lock_guard guard(s.Lock);
  first->NextBatch = s.Batches[c];
  s.Batches[c] = first;
}

// A batch of class c: one handed back earlier, else kBatch blocks carved from a slab.
Block* TakeBatch(std::size_t c) {
  const std::size_t blockSize = (c + 1) * kGrain;
  char* carved;
  {
    Shared& s = Central();
    std::lock_guard guard(s.Lock);
    if (Block* batch = s.Batches[c]) {
      s.Batches[c] = batch->NextBatch;
      return batch;
    }
    if (s.SlabLeft[c] < kBatch * blockSize) {
      s.Slab[c] = static_cast<char*>(std::malloc(kSlabSize));
      if (s.Slab[c] == nullptr) throw std::bad_alloc();
      s.SlabLeft[c] = kSlabSize;
    }
    carved = s.Slab[c];
    s.Slab[c] += kBatch * blockSize;
    s.SlabLeft[c] -= kBatch * blockSize;
  }
  Block* next = nullptr;
  for (uint32_t i = kBatch; i-- > 0;) next = new (carved + i * blockSize) Block{next, nullptr, 0};
  next->Count = kBatch;
  return next;
}

// Hands the thread's blocks back to the shared lists when the thread ends.
struct ThreadExit {
  ~ThreadExit() {
    ThreadCache& t = tCache;
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (Block* first = t.Head[c]; first;) {
        Block* last = first;
        uint32_t n = 1;
        for (; n < kBatch && last->Next; ++n) last = last->Next;
        Block* rest = last->Next;
        last->Next = nullptr;
        PushBatch(c, first, n);
        first = rest;
      }
      t.Head[c] = nullptr;
      t.Count[c] = 0;
    }
    t.Mode = State::Exited;
  }
};

void Register(ThreadCache& t) {
  thread_local ThreadExit atExit;
  (void)atExit;
  t.Mode = State::Live;
}

// Out of line and cold, so that the fast path of PoolAllocate saves no registers.
[[gnu::noinline, gnu::cold]] void* AllocateSlow(std::size_t c) {
  ThreadCache& t = tCache;
  t.InUse += static_cast<long long>((c + 1) * kGrain);
  if (t.Mode == State::Fresh) Register(t);
  Block* batch = TakeBatch(c);
  Block* rest = batch->Next;
  const uint32_t restCount = batch->Count - 1;
  if (t.Mode == State::Exited) {
    if (rest) PushBatch(c, rest, restCount);
  } else {
    t.Head[c] = rest;
    t.Count[c] = restCount;
  }
  return batch;
}

// Called when the thread holds too many blocks of class c, or is not Live.
[[gnu::noinline, gnu::cold]] void Release(ThreadCache& t, std::size_t c) {
  if (t.Mode == State::Fresh) Register(t);
  if (t.Mode == State::Exited) {
    PushBatch(c, t.Head[c], t.Count[c]);
    t.Head[c] = nullptr;
    t.Count[c] = 0;
    return;
  }
  if (t.Count[c] <= 2 * kBatch) return;
  // Keep the most recently freed blocks, which are still in the cache.
  Block* last = t.Head[c];
  for (uint32_t i = 1; i < kBatch; ++i) last = last->Next;
  Block* older = last->Next;
  last->Next = nullptr;
  PushBatch(c, older, t.Count[c] - kBatch);
  t.Count[c] = kBatch;
}

}  // namespace

void* PoolAllocate(std::size_t size) {
  if (size > kPoolMaxSize) return ::operator new(size);
  const std::size_t c = ClassOf(size);
  ThreadCache& t = tCache;
  Block* b = t.Head[c];
  if (__builtin_expect(b == nullptr, 0)) return AllocateSlow(c);
  t.InUse += static_cast<long long>((c + 1) * kGrain);
  t.Head[c] = b->Next;
  // The next allocation reads the link inside the next block: a list of blocks freed
  // long ago is a chain of cache misses unless it is asked for now.
  __builtin_prefetch(b->Next, 1);
  --t.Count[c];
  return b;
}

void PoolFree(void* block, std::size_t size) noexcept {
  if (size > kPoolMaxSize) {
    ::operator delete(block, size);
    return;
  }
  const std::size_t c = ClassOf(size);
  ThreadCache& t = tCache;
  t.InUse -= static_cast<long long>((c + 1) * kGrain);
  t.Head[c] = new (block) Block{t.Head[c], nullptr, 0};
  if (++t.Count[c] > 2 * kBatch || t.Mode != State::Live) Release(t, c);
}

long long PoolBytesInUse() noexcept {
  return tCache.InUse;
}

#endif

}  // namespace ovnet::detail
