#include "ostreld/core/tls_roots.hpp"

// The PEM certificates compiled in at build time (see embed_roots.cmake).
extern "C" const unsigned char ostreld_builtin_roots_pem[];
extern "C" const unsigned long ostreld_builtin_roots_pem_size;

namespace ostreld::core {

const TlsRoots& TlsRoots::builtin() {
  static const TlsRoots roots(std::string_view(
      reinterpret_cast<const char*>(ostreld_builtin_roots_pem), ostreld_builtin_roots_pem_size));
  return roots;
}

}  // namespace ostreld::core
