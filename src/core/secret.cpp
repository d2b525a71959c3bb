/*
 * Wipes a string's whole capacity, since bytes past its size may still hold earlier contents.
 */
#include "ostreld/core/secret.hpp"

#include <openssl/crypto.h>

namespace ostreld::core {

void SecretBuffer::wipe(std::string& s) noexcept {
  if (s.capacity() > 0)
    OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace ostreld::core
