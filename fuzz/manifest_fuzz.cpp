// Any body either reads to a manifest that passed its checks, or is refused with a manifest
// error whose reader message carries a position.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostreld/core/text.hpp"
#include "ostreld/update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostreld::update::Manifest;
  using ostreld::update::UpdateError;
  const std::span<const std::uint8_t> body(data, size);
  auto m = Manifest::deserialize(body);
  if (m) {
    if (m->schema != ostreld::update::MANIFEST_SCHEMA)
      std::abort();
    if (ostreld::core::trim_white_space(m->latest).empty())
      std::abort();
    // Reading is deterministic.
    auto again = Manifest::deserialize(body);
    if (!again || !(*again == *m))
      std::abort();
    // The lookup never finds what the map does not hold.
    for (const auto& [triple, entry] : m->targets) {
      auto found = ostreld::update::find_target(*m, triple);
      if (!found || !(*found == entry))
        std::abort();
    }
    return 0;
  }
  const UpdateError& e = m.error();
  if (e.kind() != UpdateError::Kind::Manifest)
    std::abort();
  const std::string text = e.to_string();
  if (!text.starts_with("manifest: "))
    std::abort();
  if (text.starts_with("manifest: parse json: ") && text.find(" at line ") == std::string::npos)
    std::abort();
  return 0;
}
