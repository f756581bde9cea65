// Heap hygiene around establishment bursts. Many sessions that establish at once each hold
// the transient memory of a TLS handshake at the same time; once they are done, the
// allocator keeps those pages although only the small idle state of each session remains.
// When the last establishment of a burst ends, the free pages are handed back once
// (bursts.cpp).
#pragma once

#include <cstddef>
#include <memory_resource>

namespace fleet::session::memory {

// Brackets one establishment, whatever its outcome.
class EstablishmentScope {
 public:
  EstablishmentScope();
  ~EstablishmentScope();
  EstablishmentScope(const EstablishmentScope&) = delete;
  EstablishmentScope& operator=(const EstablishmentScope&) = delete;
};

// Where the parts of a session that live as long as it does are allocated (the session, its
// connection, TLS engine and XML reader), apart from the coroutine frames and buffers of its
// establishment. Sessions that establish together interleave the two on the heap: once the
// establishments' parts are freed, the small long-lived parts between them would keep
// nearly every page of the burst in use. From a pool of their own, the long-lived parts of
// many sessions share pages, and the establishments leave whole pages free. Any thread may
// allocate and free.
std::pmr::memory_resource& sessionPool();

// A base that gives a class's own new and delete to the session pool.
struct Pooled {
  static void* operator new(std::size_t size) { return sessionPool().allocate(size); }
  static void operator delete(void* p, std::size_t size) { sessionPool().deallocate(p, size); }
};

}  // namespace fleet::session::memory
