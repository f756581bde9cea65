// The channel a session waits on (its write exclusion, its close hand-over): Asio's channel
// of one thread, carrying a flag with its error code, whose buffer holds at most one message
// in place. Asio's default buffer is a std::deque, which allocates its first block (half a
// kilobyte) as soon as the channel is made, and every session holds two channels.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/basic_channel.hpp>
#include <asio/experimental/channel_error.hpp>
#include <cstddef>
#include <optional>
#include <utility>

namespace fleet::session {

namespace detail {

// A channel buffer of capacity one (or zero), in place.
template <class Element>
class OneSlot {
 public:
  std::size_t size() const { return slot_ ? 1 : 0; }
  void push_back(Element e) { slot_.emplace(std::move(e)); }
  Element& front() { return *slot_; }
  void pop_front() { slot_.reset(); }
  void clear() { slot_.reset(); }

 private:
  std::optional<Element> slot_;
};

// Asio's traits of a void(error_code, bool) channel, with the buffer above.
struct OneSlotTraits {
  template <class... Signatures>
  struct rebind {
    using other = OneSlotTraits;
  };

  template <class Element>
  struct container {
    using type = OneSlot<Element>;
  };

  using receive_cancelled_signature = void(asio::error_code, bool);
  template <class F>
  static void invoke_receive_cancelled(F f) {
    const asio::error_code e = asio::experimental::error::channel_cancelled;
    std::move(f)(e, false);
  }

  using receive_closed_signature = void(asio::error_code, bool);
  template <class F>
  static void invoke_receive_closed(F f) {
    const asio::error_code e = asio::experimental::error::channel_closed;
    std::move(f)(e, false);
  }
};

}  // namespace detail

// Made with a capacity of 0 (a hand-over) or 1 (a token).
using Channel = asio::experimental::basic_channel<asio::any_io_executor, detail::OneSlotTraits,
                                                  void(asio::error_code, bool)>;

}  // namespace fleet::session
