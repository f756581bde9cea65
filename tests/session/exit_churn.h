// The end of a process while its I/O threads are busy in a TLS library: the child of a
// death test starts the threads, keeps them churning on one context and exits under them.
#pragma once

#include <asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/runtime.h"
#include "support/fake_server.h"

namespace fleet::session::testing {

// Starts four I/O threads and eight `Churn{context, executor}` tasks on them, each of which
// posts itself again, on the context that `makeContext` makes from the test authority's CA
// file; then exits with status 0 in the middle of them (3 when no context could be made).
template <typename Churn, typename MakeContext>
[[noreturn]] void exitWhileTheThreadsChurn(const MakeContext& makeContext) {
  runtime::start(4);
  auto context = makeContext(fleet::test::trustTestAuthorities().caFile);
  if (!context) std::_Exit(3);
  for (int i = 0; i < 8; ++i) {
    Churn churn{context.value(), runtime::nextExecutor()};
    asio::post(churn.executor, churn);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::exit(0);
}

}  // namespace fleet::session::testing
