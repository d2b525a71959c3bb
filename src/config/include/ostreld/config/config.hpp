#pragma once
// The daemon's settings record and its TOML file `config.toml`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostreld/core/endpoints.hpp"
#include "ostreld/core/error.hpp"
#include "ostreld/core/ids.hpp"

namespace ostreld::config {

/// Where the TOML reader found a fault: 1-based line and column (counted in characters).
struct TomlPosition {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  friend bool operator==(const TomlPosition&, const TomlPosition&) = default;
};

/// A TOML syntax error or a record error of `Config::from_toml`.
struct TomlError {
  /// The message alone, for instance "missing field `mode`".
  std::string message;
  /// Where the fault is, when known.
  std::optional<TomlPosition> position;
  /// The offending source line (without its line end), shown under the position line.
  std::string source_line;
  /// How many carets mark the offending span (at least 1).
  std::uint32_t caret_count = 1;
  /// The dotted key path, shown only when no position is known.
  std::string key_path;

  /// The multi-line report, ending with a line feed:
  /// "TOML parse error at line L, column C", a gutter line, "L | <source line>", the carets,
  /// then the message; without a position the message and "in `key.path`".
  std::string to_string() const;
};

/// The settings of the configuration file: 16 keys, in the order they are written. A
/// default-constructed record has the defaults of the optional keys and zero or empty required
/// keys (so it does not validate until they are filled).
struct Config {
  std::optional<core::OrgId> org;
  std::optional<core::DaemonId> daemon_id;
  core::Mode mode = core::Mode::Userspace;
  std::string relay_url;
  std::string control_plane_url{core::DEFAULT_CONTROL_PLANE_URL};
  bool dev = false;
  std::uint64_t heartbeat_interval_secs = 15;
  bool auto_update = true;
  std::string update_manifest_url{core::DEFAULT_UPDATE_MANIFEST_URL};
  std::uint64_t update_check_interval_secs = 21600;
  std::filesystem::path data_dir;
  std::filesystem::path identity_path;
  std::filesystem::path audit_log_path;
  std::uint32_t max_workspaces = 0;
  std::uint32_t per_ws_cpus = 0;
  std::uint64_t per_ws_mem_bytes = 0;

  /// Reads, parses and validates the file at `path`. Every failure is `DaemonError::Config`:
  /// "read {path}: {system error}", "parse {path}: {TOML report}" or a validation message.
  static std::expected<Config, core::DaemonError> load(const std::filesystem::path& path);

  /// Parses `document` as TOML (a leading byte-order mark is skipped) and reads the record from
  /// its root table. Keys of other names are skipped; missing optional keys get their defaults.
  /// Does not validate.
  static std::expected<Config, TomlError> from_toml(std::string_view document);

  /// Checks the 15 rules in their fixed order; the first that fails gives the
  /// `DaemonError::Config` message, for instance "relay_url must not be empty".
  std::expected<void, core::DaemonError> validate() const;

  /// The file's text: one `key = value` line per key in declaration order; `org` and
  /// `daemon_id` only when present, `dev` only when true. Fails with "path contains invalid
  /// UTF-8 characters" or "out-of-range value for u64 type" (values of 2^63 or more).
  std::expected<std::string, std::string> to_toml() const;

  /// Writes the record to `path` without validating it. Missing parent directories are created
  /// (`DaemonError::Io`). The text replaces the file atomically: written to a temporary file in
  /// the same directory, flushed to stable storage, renamed over the target, the directory then
  /// flushed; so a failure at any point leaves the old file whole. An existing file keeps its
  /// permission bits (a new one gets 0666 less the umask); a symbolic link is written through to
  /// its target. A value that cannot be written is `DaemonError::Config` "serialize config: {}";
  /// write failures are `DaemonError::Io`.
  std::expected<void, core::DaemonError> save(const std::filesystem::path& path) const;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace ostreld::config
