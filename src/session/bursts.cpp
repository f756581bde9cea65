// Heap hygiene around establishment bursts: once the last establishment of a burst is over,
// the free pages of both heaps (common/heap.h) are handed back to the system.
#include <atomic>
#include <thread>

#include "common/heap.h"
#include "common/runtime.h"
#include "session/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace fleet::session::memory {
namespace {

// Fewer establishments than this since the last release leave too little to give back to
// be worth a walk over the heap.
constexpr int kBurst = 64;

std::atomic<int> inProgress{0};
std::atomic<int> sinceRelease{0};
std::atomic<bool> releasing{false};

void releaseFreePages() {
  sinceRelease = 0;
  // The objects' heap is per thread: each I/O thread releases its own part, as a task of
  // its queue.
  runtime::onEveryThread(&heap::releaseThisThread);
#if defined(__GLIBC__)
  // The walk over the C library's heap takes arena locks for a while: it runs on a thread
  // of its own, never on an I/O thread, and only one runs at a time.
  if (releasing.exchange(true)) return;
  try {
    std::thread([] {
      malloc_trim(0);
      releasing = false;
    }).detach();
  } catch (...) {
    releasing = false;  // no thread to be had: the pages stay with the allocator
  }
#endif
}

}  // namespace

EstablishmentScope::EstablishmentScope() {
  ++inProgress;
}

EstablishmentScope::~EstablishmentScope() {
  const int done = ++sinceRelease;
  if (--inProgress == 0 && done >= kBurst) releaseFreePages();
}

}  // namespace fleet::session::memory
