#pragma once
// Small-block pool for the nodes of field trees and hashes. Blocks come from free lists
// per size class, kept per thread and refilled in batches from large slabs that are never
// returned to the system; a block may be freed on any thread. Built with AddressSanitizer,
// both calls are plain operator new and delete, so that misuse is still reported.

#include <cstddef>

#include "acuExport.h"

#if defined(__SANITIZE_ADDRESS__)
#define OVNET_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OVNET_POOL_OFF 1
#endif
#endif

namespace ovnet::detail {

#if defined(OVNET_POOL_OFF)
inline constexpr bool kPoolEnabled = false;
#else
// Whether blocks come from the pool (false under AddressSanitizer).
inline constexpr bool kPoolEnabled = true;
#endif

// Blocks up to this size come from the pool; larger ones from operator new.
inline constexpr std::size_t kPoolMaxSize = 256;

// A block of at least size bytes, aligned for any type of alignment 16 or less.
OVNET_API void* PoolAllocate(std::size_t size);
// Give back a block from PoolAllocate; size must be the size it was asked with.
OVNET_API void PoolFree(void* block, std::size_t size) noexcept;
// Bytes of pool blocks taken on this thread less those given back on it (blocks freed on
// another thread count there); 0 when the pool is off. Slabs come from malloc, so that a
// count of operator new's bytes plus this figure is what the program holds.
OVNET_API long long PoolBytesInUse() noexcept;

}  // namespace ovnet::detail
