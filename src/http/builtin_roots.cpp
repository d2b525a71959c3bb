#include "builtin_roots.hpp"

#include "ostreld/tunnel/ws_client.hpp"

namespace ostreld::http {

std::string_view builtin_roots_pem() {
  return tunnel::TlsRoots::builtin().pem();
}

}  // namespace ostreld::http
