// The shared I/O pool: its threads and io_contexts, the executor each new task takes, and
// the open-file limit raised for the fleet.
#include "common/runtime.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace fleet::runtime {
namespace {

// A count asked for is kept up to kMaxThreads; the default, one per usable processor, up to
// kMaxDefaultThreads.
constexpr unsigned kMaxThreads = 1024;
constexpr unsigned kMaxDefaultThreads = 16;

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

// At exit, before static objects are destroyed: parks every I/O thread in a handler that
// never returns, so that no handler still running meets an object that exit has already
// destroyed (an error category, the fleet's records). Bounded: a thread busy elsewhere for
// long, or the exiting thread itself, is left as it is.
void parkThreadsAtExit() {
  struct Parking {
    std::mutex mutex;
    std::condition_variable arrived;
    unsigned count = 0;
  };
  static auto* parking = new Parking();  // never destroyed: parked threads hold it
  Pool& p = pool();
  const unsigned n = p.count.load(std::memory_order_acquire);
  unsigned expected = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (p.contexts[i]->get_executor().running_in_this_thread()) continue;
    ++expected;
    asio::post(*p.contexts[i], [] {
      {
        std::lock_guard lock(parking->mutex);
        ++parking->count;
      }
      parking->arrived.notify_all();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
  }
  std::unique_lock lock(parking->mutex);
  parking->arrived.wait_for(lock, std::chrono::seconds(2),
                            [expected] { return parking->count >= expected; });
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

void onEveryThread(const std::function<void()>& task) {
  Pool& p = pool();
  const unsigned n = p.count.load(std::memory_order_acquire);
  for (unsigned i = 0; i < n; ++i) asio::post(*p.contexts[i], task);
}

unsigned processorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

void start(unsigned threads) {
  static std::once_flag once;
  std::call_once(once, [threads] {
    Pool& p = pool();
    const unsigned n = threads ? std::min(threads, kMaxThreads)
                               : std::clamp(processorsAvailable(), 1u, kMaxDefaultThreads);
    for (unsigned i = 1; i < n; ++i) p.contexts[i] = new asio::io_context(1);
    for (unsigned i = 0; i < n; ++i) {
      asio::io_context* context = p.contexts[i];
      p.guards[i] = new WorkGuard(context->get_executor());
      std::thread([context] { context->run(); }).detach();
    }
    p.count.store(n, std::memory_order_release);
    // Exit handlers run in the reverse order of their registration, and the destructor of
    // a static object counts as registered when the object is made: the categories that
    // handlers use are made here, before the parking is registered, so that they outlive it.
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::system_category();
    std::atexit(parkThreadsAtExit);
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
