// Any document either reads to a record that writes back and reads again to an equal record,
// or is refused with a well-formed report.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ostreld/config/config.hpp"
#include "ostreld/core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto config = ostreld::config::Config::from_toml(doc);
  if (config) {
    auto text = config->to_toml();
    if (!text)
      std::abort();
    auto again = ostreld::config::Config::from_toml(*text);
    if (!again || !(*again == *config))
      std::abort();
    return 0;
  }
  const ostreld::config::TomlError& e = config.error();
  const std::string report = e.to_string();
  if (report.empty() || report.back() != '\n' || e.message.empty())
    std::abort();
  if (e.position) {
    if (e.position->line == 0 || e.position->column == 0 || e.caret_count == 0)
      std::abort();
    if (!report.starts_with("TOML parse error at line "))
      std::abort();
  }
  if (ostreld::core::is_valid_utf8(doc) && !ostreld::core::is_valid_utf8(report))
    std::abort();
  return 0;
}
