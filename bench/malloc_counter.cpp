// Replaces the malloc family for the whole process (the executable's
// definitions win over libc's for every library) and forwards each call to
// glibc's internal entry points, counting calls and bytes while switched on.
#include "malloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> frees{0};
// Signed, because a block allocated before counting began but freed during it is subtracted
// without having been added: freeing one of 64 usable bytes first leaves -64.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::uint64_t> allocated_bytes{0};
std::atomic<std::uint64_t> by_stage[bench::kStages];

// Runs inside the replaced malloc, so it must not allocate, or it would recurse. A failed
// allocation (null) counts nothing.
inline void allocated(void *p) noexcept {
  if (!p || !counting.load(std::memory_order_relaxed)) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  allocations.fetch_add(1, std::memory_order_relaxed);
  by_stage[bench::heap_stage].fetch_add(1, std::memory_order_relaxed);
  live_bytes.fetch_add(size, std::memory_order_relaxed);
  allocated_bytes.fetch_add(static_cast<std::uint64_t>(size), std::memory_order_relaxed);
}

inline void freeing(void *p) noexcept {
  if (!p || !counting.load(std::memory_order_relaxed)) return;
  frees.fetch_add(1, std::memory_order_relaxed);
  live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

namespace bench {

// Leaves the totals as they are, so a measurement is the difference between two heap_counts()
// results.
void heap_counting(bool on) noexcept {
  counting.store(on, std::memory_order_relaxed);
}

// Loads the totals one by one without a lock, so they agree with each other only while no other
// thread allocates or frees.
HeapCounts heap_counts() noexcept {
  HeapCounts counts = {
      allocations.load(), frees.load(), live_bytes.load(), allocated_bytes.load(), {}};
  for (int i = 0; i < kStages; ++i) counts.by_stage[i] = by_stage[i].load();
  return counts;
}

}  // namespace bench

// Exported from the program, whatever the build's default visibility, so that
// every library's calls bind to them.
#define INTERPOSE __attribute__((visibility("default")))

extern "C" {

INTERPOSE void *malloc(size_t size) {
  void *p = __libc_malloc(size);
  allocated(p);
  return p;
}

INTERPOSE void *calloc(size_t count, size_t size) {
  void *p = __libc_calloc(count, size);
  allocated(p);
  return p;
}

INTERPOSE void *realloc(void *old, size_t size) {
  // Has to come first: after __libc_realloc the old block may be gone and its usable size
  // unreadable. A successful resize counts as one free and one allocation, even in place.
  freeing(old);
  void *p = __libc_realloc(old, size);
  // Null with a nonzero size is a failure, so old is counted as allocated again to restore
  // live_bytes. With size 0 glibc has freed old, and the free stands.
  if (p)
    allocated(p);
  else if (old && size != 0)
    allocated(old);  // the old block stays
  return p;
}

INTERPOSE void free(void *p) {
  freeing(p);
  __libc_free(p);
}

INTERPOSE void *memalign(size_t alignment, size_t size) {
  void *p = __libc_memalign(alignment, size);
  allocated(p);
  return p;
}

INTERPOSE void *aligned_alloc(size_t alignment, size_t size) {
  // memalign does the counting; calling allocated here too would count the block twice.
  return memalign(alignment, size);
}

INTERPOSE int posix_memalign(void **out, size_t alignment, size_t size) {
  // Both tests are needed: with 8-byte pointers, 24 passes the first, but 24 & 23 is 16, so it is
  // no power of two. Errors are returned and leave *out untouched.
  if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void *p = memalign(alignment, size);
  if (!p && size != 0) return ENOMEM;
  *out = p;
  return 0;
}

INTERPOSE void *valloc(size_t size) {
  void *p = __libc_valloc(size);
  allocated(p);
  return p;
}

INTERPOSE void *pvalloc(size_t size) {
  void *p = __libc_pvalloc(size);
  allocated(p);
  return p;
}

}  // extern "C"
