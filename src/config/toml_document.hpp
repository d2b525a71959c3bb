#pragma once
// The configuration file as toml++ parses it, behind a narrow face: the root table's keys in
// file order, each value read as one of the record's value types with the TOML reader's
// messages. The only translation unit that includes toml++ is toml_document.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostreld/config/config.hpp"
#include "ostreld/core/ids.hpp"

namespace ostreld::config {

/// What a value reader returns: nothing, or the error placed at the value.
using TomlRead = std::expected<void, TomlError>;

/// A parsed document. Move-only; values read from it borrow it.
class TomlDocument {
 public:
  /// Parses `text` (without a byte-order mark). A syntax error comes back as the report of
  /// its position, a redefined key as "duplicate key `k` in document root" (or "in table `t`").
  static std::expected<TomlDocument, TomlError> parse(std::string_view text);

  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();

  /// How many keys the root table holds.
  std::size_t size() const noexcept;

  /// The name of the `i`-th key of the root table in file order, as the parser holds it.
  std::string_view key(std::size_t i) const noexcept;

  /// Reads the `i`-th key's value into `out`. Strings ("a string"), paths ("path string"),
  /// booleans ("a boolean") and integers in the range of `out` ("u32", "u64") take their TOML
  /// kind; `OrgId`, `DaemonId` and `Mode` take their text forms (the mode also a table naming
  /// it). A value of the wrong kind fails with "invalid type: {}, expected {}", an integer out
  /// of range with "invalid value: {}, expected {}", placed at the value.
  TomlRead read(std::size_t i, std::string& out) const;
  TomlRead read(std::size_t i, std::filesystem::path& out) const;
  TomlRead read(std::size_t i, bool& out) const;
  TomlRead read(std::size_t i, std::uint32_t& out) const;
  TomlRead read(std::size_t i, std::uint64_t& out) const;
  TomlRead read(std::size_t i, std::optional<core::OrgId>& out) const;
  TomlRead read(std::size_t i, std::optional<core::DaemonId>& out) const;
  TomlRead read(std::size_t i, core::Mode& out) const;

  /// `message` placed at the start of the document, where record errors are reported.
  TomlError root_error(std::string message) const;

 private:
  struct Impl;
  explicit TomlDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostreld::config
