// The shared I/O thread pool: one io_context for every session, timer and task of the
// process, run by a few threads. Tasks are coroutines on it, never threads of their own.
#pragma once

#include <asio/io_context.hpp>

namespace fleet::runtime {

asio::io_context& io();

// Starts `threads` threads running io() (0: one per processor, at most 16). Idempotent.
void start(unsigned threads = 0);

// Raises the soft limit of open files to the hard limit; returns the limit now in force.
unsigned long raiseFileLimit();

}  // namespace fleet::runtime
