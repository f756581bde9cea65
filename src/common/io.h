// System calls on descriptors that a signal may interrupt: the retry on EINTR in one place,
// and the whole write that the output queues, the summary and the statistics file share.
#pragma once

#include <cerrno>
#include <string_view>

namespace fleet::io {

// Makes the call again for as long as it fails with EINTR; its last result, errno as that
// call left it.
template <class Call>
auto retryInterrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// Writes the whole of `data` to `fd`, as many writes as it takes: 0 once every byte is
// written, else the errno of the write that failed (EIO for one that took nothing).
int writeAll(int fd, std::string_view data);

}  // namespace fleet::io
