// Which heap each kind of allocation lands on: the program's objects (new, Asio's coroutine
// frames, the XML parser's memory) on the objects' allocator, the C libraries' (malloc,
// GnuTLS) on the C library's.
#include "common/heap.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>

#if defined(FLEET_MIMALLOC)
#include <mimalloc.h>
#endif

namespace fleet {
namespace {

TEST(ObjectHeap, ObjectsOnTheirAllocatorCLibrariesOnMalloc) {
#if !defined(FLEET_MIMALLOC)
  GTEST_SKIP() << "built without mimalloc: objects and C libraries share malloc";
#else
  auto object = std::make_unique<std::array<char, 48> >();
  EXPECT_TRUE(mi_is_in_heap_region(object.get())) << "new";

  void* parserMemory = heap::objectFunctions().malloc(64);
  EXPECT_TRUE(mi_is_in_heap_region(parserMemory)) << "the XML parser's functions";
  heap::objectFunctions().free(parserMemory);

  // A local that lives across a suspension lies in the coroutine's frame.
  asio::io_context io;
  bool frameOnObjects = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<char, 16> local{};
        co_await asio::post(io, asio::use_awaitable);
        frameOnObjects = mi_is_in_heap_region(local.data());
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(frameOnObjects) << "Asio's coroutine frame";

  void* c = std::malloc(48);
  EXPECT_FALSE(mi_is_in_heap_region(c)) << "malloc";
  std::free(c);

  gnutls_session_t tls = nullptr;
  ASSERT_EQ(gnutls_init(&tls, GNUTLS_CLIENT), GNUTLS_E_SUCCESS);
  EXPECT_FALSE(mi_is_in_heap_region(tls)) << "GnuTLS";
  gnutls_deinit(tls);
#endif
}

}  // namespace
}  // namespace fleet
