/*
 * Hands the HTTP client the core's compiled-in TLS root bundle as PEM.
 */
#include "builtin_roots.hpp"

#include "ostreld/core/tls_roots.hpp"

namespace ostreld::http {

std::string_view builtin_roots_pem() {
  return core::TlsRoots::builtin().pem();
}

}  // namespace ostreld::http
