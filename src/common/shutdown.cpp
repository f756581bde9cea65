// The end of the process from outside: the signal thread, the drain of both output queues
// with its time bound, the hooks, and the re-raised signal.
#include "common/shutdown.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "common/output.h"

namespace fleet::shutdown {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole end, from the signal to the re-raise; the part of it before the hooks; and the
// part after which no write to an output starts (the one under way may end until the end).
constexpr auto kDrainBound = 5s;
constexpr auto kFirstDrainBound = 4s;
constexpr auto kLastWriteStart = 4500ms;

// The signals that end the process after the drain: a closed terminal (SIGHUP) as well.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct State {
  std::mutex mutex;
  std::vector<std::function<void()>> hooks;
  sigset_t handled;  // the signals of the signal thread
};

State& state() {
  static State* s = new State();  // never destroyed: the end may come during static exit
  return *s;
}

// Set by whichever terminating path starts first; any later one ends the process at once.
std::atomic<bool> terminating{false};

void runHooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(state().mutex);
    hooks = state().hooks;
  }
  for (auto& hook : hooks) {
    try {
      hook();
    } catch (...) {
      // A failing hook must not keep the process from ending.
    }
  }
}

void restoreDefaultAction(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

// Ends the process with `sig`'s default action, from the calling thread.
[[noreturn]] void endAs(int sig) {
  restoreDefaultAction(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  ::_exit(128 + sig);  // only if the default action did not end the process
}

void drainAndRunHooks() {
  const auto start = Clock::now();
  out::drainStandardStreams(start + kFirstDrainBound);
  runHooks();
  out::sealStandardStreams();
  if (!out::drainStandardStreams(start + kLastWriteStart))
    out::stopStandardStreams(start + kDrainBound, "5 s");
}

[[noreturn]] void finish(int sig) {
  drainAndRunHooks();
  endAs(sig);
}

[[noreturn]] void signalThread() {
  const sigset_t& handled = state().handled;
  for (;;) {
    int sig = 0;
    if (sigwait(&handled, &sig) != 0) continue;
    if (terminating.exchange(true)) endAs(sig);
    // From here on a further signal reaches this thread, the only one not blocking it,
    // with its default action: it ends the process at once.
    for (int s : kEndingSignals)
      if (sigismember(&handled, s)) restoreDefaultAction(s);
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    finish(sig);
  }
}

void brokenPipe(int) {
  if (terminating.exchange(true)) return;  // already ending
  finish(SIGPIPE);
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t& handled = state().handled;
    sigemptyset(&handled);
    for (int sig : kEndingSignals) {
      struct sigaction current {};
      if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
        sigaddset(&handled, sig);
    }
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    out::onBrokenPipe(&brokenPipe);
    if (std::any_of(std::begin(kEndingSignals), std::end(kEndingSignals),
                    [&](int sig) { return sigismember(&handled, sig) == 1; }))
      std::thread(signalThread).detach();
  });
}

void endAfter(double seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Already ending; a signal from here on ends the process at once (signalThread).
    if (terminating.exchange(true)) return;
    drainAndRunHooks();
    ::_exit(0);
  }).detach();
}

void addHook(std::function<void()> hook) {
  std::lock_guard lock(state().mutex);
  state().hooks.push_back(std::move(hook));
}

void waitForEnd() {
  for (;;) ::pause();
}

}  // namespace fleet::shutdown
