// The end of a process while its I/O threads are busy in OpenSSL: nothing of the library's
// state may be freed under them, and none of them may end on its own at exit.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <asio/post.hpp>
#include <memory>
#include <string>

#include "exit_churn.h"
#include "session/session.h"
#include "session/tls_engine.h"

namespace fleet::session::testing {
namespace {

// A stream that is never read or written: the engine is only made and freed.
class Unused final : public ByteStream {
 public:
  StreamIo readSome(char*, std::size_t, std::size_t&, std::string&) override {
    return StreamIo::WantRead;
  }
  StreamIo writeSome(std::span<const std::string_view>, std::size_t&, std::string&) override {
    return StreamIo::WantWrite;
  }
  std::string label(std::string_view op) const override { return std::string(op); }
};

// Creates and frees connections, draws random bytes and clears the error queue, over and
// over, on one I/O thread.
struct Churn {
  std::shared_ptr<TlsContext> context;
  asio::any_io_executor executor;

  void operator()() const {
    Unused lower;
    auto engine = context->client(lower, "localhost");
    unsigned char bytes[32];
    RAND_bytes(bytes, sizeof bytes);
    ERR_clear_error();
    engine = Error("freed");
    asio::post(executor, *this);
  }
};

TEST(ProcessExit, EndsCleanlyWhileTheIoThreadsAreInsideOpenSsl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Under the sanitizers a use after free, a double free or a leak found at exit changes the
  // exit status; without them a double free aborts.
  for (int run = 0; run < 5; ++run)
    EXPECT_EXIT(exitWhileTheThreadsChurn<Churn>(
                    [](const std::string& caFile) { return openSslContext(caFile); }),
                ::testing::ExitedWithCode(0), "")
        << "run " << run;
}

}  // namespace
}  // namespace fleet::session::testing
