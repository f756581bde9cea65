// Heap hygiene around establishment bursts. Many sessions that establish at once each hold
// the transient memory of a TLS handshake at the same time; once they are done, the
// allocator keeps those pages although only the small idle state of each session remains.
// When the last establishment of a burst ends, the free pages are handed back once.
#pragma once

namespace fleet::session::memory {

// Brackets one establishment, whatever its outcome.
class EstablishmentScope {
 public:
  EstablishmentScope();
  ~EstablishmentScope();
  EstablishmentScope(const EstablishmentScope&) = delete;
  EstablishmentScope& operator=(const EstablishmentScope&) = delete;
};

}  // namespace fleet::session::memory
