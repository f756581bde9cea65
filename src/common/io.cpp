// The whole write over interrupted and partial writes.
#include "common/io.h"

#include <unistd.h>

namespace fleet::io {

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = retryInterrupted([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace fleet::io
