// Counts the process's heap allocations while switched on. malloc_counter.cpp,
// linked into a benchmark program, replaces malloc and its family for every
// library of the process and forwards to glibc's own allocator.
#pragma once

#include <cstdint>

namespace bench {

// Where on the way from building an event to reading its delivery a thread
// is, for the heap counter to count allocations by stage. A thread is in
// kLibrary unless a Stage guard says otherwise; on the dispatcher's thread
// that is the service's dispatch and the making of the delivered event.
enum HeapStage : int {
  kLibrary,      // every allocation not under another stage
  kApplication,  // building the set it sends; reading and releasing a delivered one
  kEventCopy,    // wy_event_new
  kSend,         // wy_event_handler_send_event, the service's part on the sender included
  kStages
};
// Defined by support.cpp, which every benchmark program links.
extern thread_local HeapStage heap_stage;

class Stage {
 public:
  explicit Stage(HeapStage stage) noexcept : previous_(heap_stage) { heap_stage = stage; }
  ~Stage() { heap_stage = previous_; }
  Stage(const Stage &) = delete;
  Stage &operator=(const Stage &) = delete;

 private:
  HeapStage previous_;
};

struct HeapCounts {
  std::uint64_t allocations;  // malloc, calloc, realloc, the aligned ones
  std::uint64_t frees;
  std::int64_t live_bytes;  // usable bytes allocated less those freed
  std::uint64_t allocated_bytes;
  std::uint64_t by_stage[kStages];  // the allocations by HeapStage
};

// Both are defined by malloc_counter.cpp; a program without it has no counter.
void heap_counting(bool on) noexcept;
HeapCounts heap_counts() noexcept;

}  // namespace bench
