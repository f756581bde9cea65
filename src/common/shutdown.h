// The end of the process from outside: SIGTERM, SIGINT and SIGHUP, and a standard stream whose
// reader has gone. Sessions are not closed; what both output queues hold is written out,
// bounded in time, and the process then ends as the signal would have ended it.
#pragma once

#include <functional>

namespace fleet::shutdown {

// Installs SIGTERM/SIGINT/SIGHUP handling. On the first signal: drain both output queues
// to their descriptors, run the hooks (in registration order), drain again, bounded in time
// (5 s in all), then end the process as the signal would (default action re-raised: a shell
// sees 143 / 130 / 129). A second signal during all that ends the process at once. A signal
// that was ignored when the process started (SIGINT of a background job, SIGHUP under nohup)
// stays ignored. Also ends the process with SIGPIPE's status, after the same steps, when
// writing standard output or standard error fails with EPIPE. Call once from main, before
// any thread starts (the I/O pool, the output writers): the signals are blocked in every
// thread but one of its own.
void install();

// Registers a hook that runs on every terminating path above, after the output queued
// before it has been drained and before the final drain; a hook may write to
// out::standardError() (e.g. a summary) or to files. Thread-safe; hooks run on the
// terminating thread, never on an I/O thread, and must not block long.
void addHook(std::function<void()> hook);

// Ends the process after `seconds`, by the same steps as a signal (both queues drained, the
// hooks run) but with exit status 0, unless another path has begun the end by then. Call
// once, after install().
void endAfter(double seconds);

// Parks the calling thread (main, once the fleet runs on the I/O pool) until one of the
// paths above ends the process. Never returns; takes no CPU while it waits.
[[noreturn]] void waitForEnd();

}  // namespace fleet::shutdown
