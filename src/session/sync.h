// Small coroutine synchronisation primitives for tasks that all run on one strand: a FIFO
// lock and an unbuffered hand-over with a time-out. They hold no mutex: every call must
// come from a coroutine running on the strand they were made with. A waiter lives in the
// frame of the coroutine that waits and is woken by cancelling its timer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

namespace fleet::session {

namespace detail {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex)
      : timer(ex, asio::steady_timer::clock_type::time_point::max()) {}
  asio::steady_timer timer;
  Waiter* next = nullptr;
  bool woken = false;
};

// A FIFO queue of waiters, linked through the waiters themselves.
struct WaiterQueue {
  Waiter* head = nullptr;
  Waiter* tail = nullptr;

  bool empty() const { return head == nullptr; }
  void push(Waiter& w) {
    w.next = nullptr;
    (tail ? tail->next : head) = &w;
    tail = &w;
  }
  Waiter* pop() {
    Waiter* w = head;
    if (w) {
      head = w->next;
      if (!head) tail = nullptr;
    }
    return w;
  }
  void remove(Waiter& w) {
    Waiter* prev = nullptr;
    for (Waiter* p = head; p; prev = p, p = p->next) {
      if (p != &w) continue;
      (prev ? prev->next : head) = p->next;
      if (tail == p) tail = prev;
      return;
    }
  }
};

inline void wake(Waiter& w) {
  w.woken = true;
  w.timer.cancel();
}

// Waits until woken, or until `limit` has passed when it is not zero. True when woken.
inline asio::awaitable<bool> wait(Waiter& w, std::chrono::steady_clock::duration limit) {
  if (limit != std::chrono::steady_clock::duration::zero()) w.timer.expires_after(limit);
  while (!w.woken) {
    auto [ec] = co_await w.timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec && limit != std::chrono::steady_clock::duration::zero()) break;  // timed out
  }
  co_return w.woken;
}

}  // namespace detail

// A FIFO lock: waiters get it in the order they asked for it.
class FifoLock {
 public:
  asio::awaitable<void> lock(const asio::any_io_executor& ex) {
    if (!held_) {
      held_ = true;
      co_return;
    }
    detail::Waiter w(ex);
    queue_.push(w);
    co_await detail::wait(w, {});
  }

  // Takes the lock when it is free, without waiting.
  bool tryLock() {
    if (held_) return false;
    held_ = true;
    return true;
  }

  // Hands the lock to the next waiter, if any.
  void unlock() {
    if (detail::Waiter* w = queue_.pop())
      detail::wake(*w);
    else
      held_ = false;
  }

 private:
  bool held_ = false;
  detail::WaiterQueue queue_;
};

// An unbuffered hand-over point: a give completes only together with a take. Both sides
// wait at most their own time limit; the earliest waiting taker is served first.
class HandOver {
 public:
  // True when a taker took it within `limit`.
  asio::awaitable<bool> give(const asio::any_io_executor& ex,
                             std::chrono::steady_clock::duration limit) {
    co_return co_await meet(ex, limit, takers_, givers_);
  }
  // True when a giver gave within `limit`.
  asio::awaitable<bool> take(const asio::any_io_executor& ex,
                             std::chrono::steady_clock::duration limit) {
    co_return co_await meet(ex, limit, givers_, takers_);
  }

 private:
  static asio::awaitable<bool> meet(const asio::any_io_executor& ex,
                                    std::chrono::steady_clock::duration limit,
                                    detail::WaiterQueue& others, detail::WaiterQueue& mine) {
    if (detail::Waiter* other = others.pop()) {
      detail::wake(*other);
      co_return true;
    }
    if (limit <= std::chrono::steady_clock::duration::zero()) co_return false;
    detail::Waiter w(ex);
    mine.push(w);
    bool met = co_await detail::wait(w, limit);
    if (!met) mine.remove(w);
    co_return met;
  }

  detail::WaiterQueue givers_;
  detail::WaiterQueue takers_;
};

}  // namespace fleet::session
