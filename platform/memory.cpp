#include "platform/memory.hpp"

#include <malloc.h>

#include <atomic>

namespace tavrin_platform::memory {

namespace {
// Two arenas keep allocation from contending on one lock while the freed
// memory of a burst stays in few places.
constexpr int kArenas = 2;
// Trimming walks every arena, so it waits for this much work to have gone by.
constexpr std::size_t kSettleAfter = std::size_t{32} << 20;
std::atomic<std::size_t> g_transient{0};

// Left to itself, free() hands the top of a heap back to the system as soon
// as 128 KB of it is free, and a streamed reply's strings (its whole text,
// several times over, at each paragraph) are freed and taken again at every
// paragraph: each time given back and faulted in anew. Freed memory now
// stays until this much is free on top; settle() still gives it all back
// once a burst is over. Setting the bound fixes the size from which a block
// is mapped on its own, which would otherwise grow with the blocks freed:
// fixed here to the same effect.
constexpr int kTrimAbove = 4 << 20;
constexpr int kMapAbove = 2 << 20;
}  // namespace

void limit_arenas() {
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_TRIM_THRESHOLD, kTrimAbove);
  ::mallopt(M_MMAP_THRESHOLD, kMapAbove);
}

void note_transient(std::size_t bytes) { g_transient.fetch_add(bytes, std::memory_order_relaxed); }

void settle() {
  // One caller takes the count and trims; work counted meanwhile stays.
  auto seen = g_transient.load(std::memory_order_relaxed);
  while (seen >= kSettleAfter) {
    if (g_transient.compare_exchange_weak(seen, 0, std::memory_order_relaxed)) {
      settle_now();
      return;
    }
  }
}

// Under AddressSanitizer every allocation comes from the sanitizer's own
// allocator: glibc's heap was never set up, and trimming it reads through
// its unset arena and crashes.
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_MALLOC_IS_GLIBCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_MALLOC_IS_GLIBCS 0
#endif
#endif
#ifndef TAVRIN_MALLOC_IS_GLIBCS
#define TAVRIN_MALLOC_IS_GLIBCS 1
#endif

void settle_now() {
#if TAVRIN_MALLOC_IS_GLIBCS
  ::malloc_trim(0);
#endif
}

}  // namespace tavrin_platform::memory
