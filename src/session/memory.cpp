// Heap hygiene: free pages handed back to the system once a burst of establishments is over,
// and the pool of the sessions' long-lived parts.
#include "session/memory.h"

#include <atomic>
#include <thread>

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
#if defined(__GLIBC__)
  // The walk over the heap takes arena locks for a while: it runs on a thread of its own,
  // never on an I/O thread, and only one runs at a time.
  if (releasing.exchange(true)) return;
  sinceRelease = 0;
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

std::pmr::memory_resource& sessionPool() {
  // Never destroyed: sessions may still end while the process exits.
  static auto* pool = new std::pmr::synchronized_pool_resource();
  return *pool;
}

EstablishmentScope::EstablishmentScope() {
  ++inProgress;
}

EstablishmentScope::~EstablishmentScope() {
  const int done = ++sinceRelease;
  if (--inProgress == 0 && done >= kBurst) releaseFreePages();
}

}  // namespace fleet::session::memory
