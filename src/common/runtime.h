// The shared I/O pool: a few threads, each running an io_context of its own. Every session,
// timer and task of the process is a coroutine or handler on one of them, never a thread of
// its own. A session stays on the context it was given, so its handlers never wake another
// thread: that keeps the per-session cost of keepalives and presence rounds low.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <functional>

namespace fleet::runtime {

// The pool's first context (the only one before start()).
asio::io_context& io();

// The contexts' executors in turn, to spread sessions over the pool.
asio::any_io_executor nextExecutor();

// Runs `task` once on every thread of the pool, each in turn of its queue. Returns at once.
void onEveryThread(const std::function<void()>& task);

// The processors this process may run on (taskset, a cpuset, a batch system's allotment),
// else all of the machine's.
unsigned processorsAvailable();

// Starts `threads` threads (at most 1024; 0: one per processor it may run on, at most 16),
// one context each; the first runs io(). Idempotent.
void start(unsigned threads = 0);

// Raises the soft limit of open files to the hard limit; returns the limit now in force.
unsigned long raiseFileLimit();

}  // namespace fleet::runtime
