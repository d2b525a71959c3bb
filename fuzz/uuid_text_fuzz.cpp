// Any text either parses to a UUID whose canonical form reads back the same, or is refused with
// one of the parser's messages.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ostreld/core/ids.hpp"
#include "ostreld/core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = ostreld::core::Uuid::parse(text);
  if (id) {
    if (size != 32 && size != 36 && size != 38 && size != 45)
      std::abort();
    auto again = ostreld::core::Uuid::parse(id->to_string());
    if (!again || *again != *id)
      std::abort();
    return 0;
  }
  const std::string& m = id.error().to_string();
  if (!m.starts_with("invalid character: found `") && !m.starts_with("invalid group count: ") &&
      !m.starts_with("invalid group length in group ") && !m.starts_with("invalid length: found "))
    std::abort();
  if (!ostreld::core::is_valid_utf8(m))
    std::abort();
  return 0;
}
