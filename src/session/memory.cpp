// The pool of the sessions' long-lived parts.
#include "session/memory.h"

namespace fleet::session::memory {

std::pmr::memory_resource& sessionPool() {
  // Never destroyed: sessions may still end while the process exits.
  static auto* pool = new std::pmr::synchronized_pool_resource();
  return *pool;
}

}  // namespace fleet::session::memory
