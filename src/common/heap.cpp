// The objects' heap: new and delete on mimalloc, which is linked after the C library so that
// malloc and free stay the C library's (CMakeLists.txt); without it, the C library's heap.
#include "common/heap.h"

#include <cstdlib>

#if defined(FLEET_MIMALLOC)
#include <mimalloc-new-delete.h>  // the replaceable new and delete, in this file alone
#include <mimalloc.h>
#endif

namespace fleet::heap {

#if defined(FLEET_MIMALLOC)
namespace {

// Pages freed during a burst go back to the system when they are freed, not a while later
// on the thread's next allocation: after a burst the threads are idle.
const bool configured = [] {
  mi_option_set_default(mi_option_decommit_delay, 0);
  mi_option_set_default(mi_option_segment_decommit_delay, 0);
  return true;
}();

}  // namespace

const CFunctions& objectFunctions() {
  static const CFunctions functions{&mi_malloc, &mi_realloc, &mi_free};
  return functions;
}

void releaseThisThread() {
  mi_collect(true);
}

#else

const CFunctions& objectFunctions() {
  static const CFunctions functions{&std::malloc, &std::realloc, &std::free};
  return functions;
}

void releaseThisThread() {}

#endif

}  // namespace fleet::heap
