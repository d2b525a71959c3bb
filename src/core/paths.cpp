/*
 * Picks the daemon's application and data directories from the effective user and HOME, and the
 * config file path inside them.
 */
#include "ostreld/core/paths.hpp"

#include "ostreld/platform/platform.hpp"

namespace ostreld::core {

// Root, or a missing or empty HOME, gets the system-wide /Library location; any other user gets
// the one under their home directory.
DefaultDirs default_dirs_for(std::uint32_t euid, const std::optional<std::string>& home) {
  std::filesystem::path base;
  if (euid != 0 && home && !home->empty())
    base = std::filesystem::path(*home) / "Library" / "Application Support";
  else
    base = std::filesystem::path("/Library") / "Application Support";
  DefaultDirs dirs;
  dirs.app_dir = base / "ostrel";
  dirs.data_dir = dirs.app_dir / "data";
  return dirs;
}

std::filesystem::path config_path_in(const DefaultDirs& dirs) {
  return dirs.app_dir / "config.toml";
}

DefaultDirs default_dirs() {
  return default_dirs_for(platform::effective_uid(), platform::env_var("HOME"));
}

// Computed on the first call, so later changes to HOME are not seen.
const std::filesystem::path& default_config_path() {
  // A function-local static is initialised once, under the language's own guard.
  static const std::filesystem::path path = config_path_in(default_dirs());
  return path;
}

}  // namespace ostreld::core
