#pragma once
// The per-user or system-wide default directories and the default configuration path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ostreld::core {

/// The application directory and the data directory inside it.
struct DefaultDirs {
  std::filesystem::path app_dir;
  std::filesystem::path data_dir;
  friend bool operator==(const DefaultDirs&, const DefaultDirs&) = default;
};

/// The directories for effective user `euid` and the raw bytes of `HOME` (nullopt when unset):
/// under HOME/Library/Application Support/ostrel when `euid` is not 0 and HOME is set and not
/// empty, else under /Library/Application Support/ostrel. Pure: reads nothing.
DefaultDirs default_dirs_for(std::uint32_t euid, const std::optional<std::string>& home);

/// The default configuration path (`config.toml` in the application directory) of `dirs`.
std::filesystem::path config_path_in(const DefaultDirs& dirs);

/// The directories for this process (its effective user id and `HOME`).
DefaultDirs default_dirs();

/// The default configuration path of this process, computed once on first use (thread-safe)
/// and reused for the life of the process.
const std::filesystem::path& default_config_path();

}  // namespace ostreld::core
