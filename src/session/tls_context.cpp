// The client TLS contexts a session is given: the fleet's, made from its settings, and the
// one of sessions made without a context.

#include <mutex>

#include "session/session.h"
#include "session/tls_engine.h"

namespace fleet::session {
Result<std::shared_ptr<TlsContext>> makeTlsContext(const TlsContextSettings& settings) {
  const TrustRoots roots{
      .caFile = settings.caFile, .file = settings.rootsFile, .folder = settings.rootsFolder};
  if (settings.library == TlsLibrary::GnuTls) return gnuTlsContext(roots);
  return openSslContext(roots);
}

Result<std::shared_ptr<TlsContext>> systemTlsContext() {
  static std::mutex mutex;
  static std::shared_ptr<TlsContext> shared;
  std::lock_guard lock(mutex);
  if (shared) return shared;
  auto made =
      openSslContext(TrustRoots{.caFile = {}, .file = {}, .folder = {}, .libraryDefaults = true});
  if (made) shared = made.value();
  return made;
}

}  // namespace fleet::session
