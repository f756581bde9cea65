// Where the process's memory comes from. The program's own objects (everything made with
// new, Asio's coroutine frames and operations among them) and the C libraries (GnuTLS,
// OpenSSL) draw on two heaps: the objects on an allocator of their own (mimalloc, in a
// normal build) and the libraries on the C library's malloc. During a burst of logins the
// objects' transients (the dialling and establishment frames) come and go between the TLS
// library's small pieces, which live as long as their sessions: on one heap, those pieces
// would land in the holes the transients leave and keep their pages once the burst is over.
// On two, neither keeps the other's pages. A build without that allocator (the sanitizer
// builds, which bring their own) has the one heap of the C library.
#pragma once

#include <cstddef>

namespace fleet::heap {

// The objects' heap as malloc, realloc and free: for a C library that takes its memory
// functions (expat), so that its parsers live beside the objects that own them.
struct CFunctions {
  void* (*malloc)(std::size_t);
  void* (*realloc)(void*, std::size_t);
  void (*free)(void*);
};
const CFunctions& objectFunctions();

// Hands the pages that the calling thread's part of the objects' heap holds free back to the
// system. The allocator keeps such pages for the thread's next allocations, and frees that
// other threads made of the thread's blocks wait for it too: an I/O thread that is idle once
// its sessions are established would keep them. (A thread that ends leaves its part to the
// others, whose release takes it in.) A no-op with the C library's heap alone.
void releaseThisThread();

}  // namespace fleet::heap
