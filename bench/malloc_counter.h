// Counts the process's heap allocations while switched on. malloc_counter.cpp,
// linked into a benchmark program, replaces malloc and its family for every
// library of the process and forwards to glibc's own allocator.
#pragma once

#include <cstdint>

namespace bench {

struct HeapCounts {
  std::uint64_t allocations;  // malloc, calloc, realloc, the aligned ones
  std::uint64_t frees;
  std::int64_t live_bytes;  // usable bytes allocated less those freed
  std::uint64_t allocated_bytes;
  std::uint64_t application_allocations;  // those of them under ApplicationWork
};

// Both are defined by malloc_counter.cpp; a program without it has no counter.
void heap_counting(bool on) noexcept;
HeapCounts heap_counts() noexcept;

}  // namespace bench
