// Any key-file text either yields a key whose own PEM reads back to the same key, or is refused
// with an encoding error.
#include <cstdlib>
#include <string_view>

#include "ostreld/core/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostreld::core::Identity;
  auto id = Identity::from_pem(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!id) {
    if (id.error().kind() != ostreld::core::IdentityError::Kind::Encoding)
      std::abort();
    return 0;
  }
  auto again = Identity::from_pem(id->to_pem());
  if (!again || again->public_key() != id->public_key())
    std::abort();
  return 0;
}
