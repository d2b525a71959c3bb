// The version comparison is a strict order on what it accepts: never both ways, never a text
// against itself, and blind to white space at either end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ostreld/update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostreld::update::is_newer;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Two texts split at the first NUL; without one, the second is empty.
  const auto nul = input.find('\0');
  const std::string_view a = input.substr(0, nul);
  const std::string_view b =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const bool ab = is_newer(a, b);
  const bool ba = is_newer(b, a);
  if (ab && ba)
    std::abort();
  if (is_newer(a, a) || is_newer(b, b))
    std::abort();
  const std::string padded = " \t" + std::string(a) + "\n\u3000";
  if (is_newer(padded, b) != ab)
    std::abort();
  return 0;
}
