// The shared I/O pool: its threads and io_contexts, the executor each new task takes, and
// the open-file limit raised for the fleet.
#include "common/runtime.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <mutex>
#include <thread>

namespace fleet::runtime {
namespace {

constexpr unsigned kMaxThreads = 16;

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

struct Pool {
  std::array<asio::io_context*, kMaxThreads> contexts{};
  // Never released: the threads run until the process ends, also while static objects are
  // destroyed at exit.
  std::array<WorkGuard*, kMaxThreads> guards{};
  std::atomic<unsigned> count{1};  // contexts in use: set once by start()
  std::atomic<unsigned> next{0};
};

// Lives as long as the process: sessions use it until the very end.
Pool& pool() {
  static Pool* p = [] {
    auto* made = new Pool();
    made->contexts[0] = new asio::io_context(1);
    return made;
  }();
  return *p;
}

}  // namespace

asio::io_context& io() {
  return *pool().contexts[0];
}

asio::any_io_executor nextExecutor() {
  Pool& p = pool();
  const unsigned n = p.count.load(std::memory_order_acquire);
  return p.contexts[p.next.fetch_add(1, std::memory_order_relaxed) % n]->get_executor();
}

void start(unsigned threads) {
  static std::once_flag once;
  std::call_once(once, [threads] {
    Pool& p = pool();
    const unsigned n =
        std::clamp(threads ? threads : std::thread::hardware_concurrency(), 1u, kMaxThreads);
    for (unsigned i = 1; i < n; ++i) p.contexts[i] = new asio::io_context(1);
    for (unsigned i = 0; i < n; ++i) {
      asio::io_context* context = p.contexts[i];
      p.guards[i] = new WorkGuard(context->get_executor());
      std::thread([context] { context->run(); }).detach();
    }
    p.count.store(n, std::memory_order_release);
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
