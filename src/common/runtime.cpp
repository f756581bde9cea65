#include "common/runtime.h"

#include <sys/resource.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <mutex>
#include <thread>

namespace fleet::runtime {

asio::io_context& io() {
  static auto* context = new asio::io_context();  // lives as long as the process
  return *context;
}

void start(unsigned threads) {
  static std::once_flag once;
  std::call_once(once, [threads] {
    unsigned n = threads ? threads : std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    static auto guard = asio::make_work_guard(io());
    for (unsigned i = 0; i < n; ++i) std::thread([] { io().run(); }).detach();
  });
}

unsigned long raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace fleet::runtime
