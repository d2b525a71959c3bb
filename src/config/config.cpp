/*
 * Reads, writes and checks the daemon's settings record as TOML. One compile-time tuple of key
 * descriptors drives both directions. `from_toml` walks the parsed document's entries in file
 * order, matches each to a key with `find_key`, and lets the member's type pick the
 * `TomlDocument::read` overload. `to_toml` walks the same tuple in declaration order and lets the
 * member's type pick a `write_value` overload. `load` chains `read_utf8_file`, `from_toml` and
 * `validate`, while `save` creates parent directories, serializes and replaces the file
 * atomically.
 */
#include "ostreld/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "ostreld/core/atomic_file.hpp"
#include "ostreld/core/text.hpp"
#include "toml_document.hpp"

namespace ostreld::config {
namespace {

// ---------------------------------------------------------------------------------------------
// The keys

/// Whether reading a file without the key fails (`Required`) or leaves the value a
/// default-constructed `Config` holds (`Defaulted`): the record's declaration gives the defaults.
enum class Presence : std::uint8_t { Required, Defaulted };

/// Whether the written file always holds the key, or only when the value is set: an optional
/// that holds a value, a flag that is true.
enum class Written : std::uint8_t { Always, WhenSet };

// One key of the file: its TOML name, the `Config` member it fills, and its presence and writing
// rules; `type` lets compile-time checks recover the member's type from a descriptor.
template <class M>
struct Key {
  std::string_view name;
  M Config::*member;
  Presence presence;
  Written written = Written::Always;
  using type = M;
};

// Deduces `M` from the member pointer, so `KEYS` can list the keys without naming each member's
// type.
template <class M>
constexpr Key<M> key(std::string_view name, M Config::*member, Presence presence,
                     Written written = Written::Always) {
  return {name, member, presence, written};
}

using enum Presence;
using enum Written;

/// The 16 keys in declaration order: the order of the written file, and the order in which the
/// required ones are checked. Each member's type chooses its reader and its writer.
constexpr auto KEYS = std::make_tuple(
    key("org", &Config::org, Defaulted, WhenSet),
    key("daemon_id", &Config::daemon_id, Defaulted, WhenSet), key("mode", &Config::mode, Required),
    key("relay_url", &Config::relay_url, Required),
    key("control_plane_url", &Config::control_plane_url, Defaulted),
    key("dev", &Config::dev, Defaulted, WhenSet),
    key("heartbeat_interval_secs", &Config::heartbeat_interval_secs, Defaulted),
    key("auto_update", &Config::auto_update, Defaulted),
    key("update_manifest_url", &Config::update_manifest_url, Defaulted),
    key("update_check_interval_secs", &Config::update_check_interval_secs, Defaulted),
    key("data_dir", &Config::data_dir, Required),
    key("identity_path", &Config::identity_path, Required),
    key("audit_log_path", &Config::audit_log_path, Required),
    key("max_workspaces", &Config::max_workspaces, Required),
    key("per_ws_cpus", &Config::per_ws_cpus, Required),
    key("per_ws_mem_bytes", &Config::per_ws_mem_bytes, Required));

// Sizes the `seen` array in `from_toml`, one flag per key at the key's tuple index.
constexpr std::size_t KEY_COUNT = std::tuple_size_v<decltype(KEYS)>;

template <class M>
constexpr bool IS_OPTIONAL = false;
template <class M>
constexpr bool IS_OPTIONAL<std::optional<M>> = true;

/// Whether a key may be written `WhenSet` (its value can be unset) and must be (an absent
/// optional has nothing to write).
template <class M>
constexpr bool written_rule_fits(Written written) {
  // Example: an `std::optional<OrgId>` key must be `WhenSet`, a `bool` key may be either, and a
  // `std::uint64_t` key may only be `Always`.
  if (IS_OPTIONAL<M>)
    return written == Written::WhenSet;
  return written == Written::Always || std::is_same_v<M, bool>;
}

// Folds over every key, so a `KEYS` entry with an unfitting rule stops compilation; with
// `left_out`, this also means the optional writers below are only reached when the optional holds
// a value.
static_assert(std::apply(
    [](const auto&... k) {
      return (written_rule_fits<typename std::remove_cvref_t<decltype(k)>::type>(k.written) && ...);
    },
    KEYS));

/// Whether the file leaves the key out: a key written `WhenSet` whose value is an empty
/// optional or a false flag.
template <class M>
bool left_out(const Key<M>& k, const M& value) {
  // An `Always` key is written even when false or zero.
  if (k.written == Written::Always)
    return false;
  if constexpr (IS_OPTIONAL<M>) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !value;
  } else {
    // Not reached for a well-formed table: the static_assert allows `WhenSet` only on optionals
    // and flags.
    return false;
  }
}

/// Calls `f(index, key)` for the keys in order until it returns true; whether one did.
template <class F>
bool find_key(F&& f) {
  // The `||` fold runs left to right and stops at the first true result, so `i` is always the
  // visited key's tuple index.
  return std::apply(
      [&](const auto&... k) {
        std::size_t i = 0;
        return (f(i++, k) || ...);
      },
      KEYS);
}

// ---------------------------------------------------------------------------------------------
// Writing

/// `text` as a TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

constexpr std::string_view INVALID_UTF8 = "path contains invalid UTF-8 characters";
constexpr std::string_view U64_RANGE = "out-of-range value for u64 type";

std::expected<void, std::string> put_u64(std::string& out, std::string_view key, std::uint64_t v) {
  // TOML integers are signed 64-bit, so 2^63 - 1 is the largest value written; 2^63 fails with
  // `U64_RANGE` instead of producing text the reader would refuse.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(std::string(U64_RANGE));
  }
  out += fmt::format("{} = {}\n", key, v);
  return {};
}

std::expected<void, std::string> put_text(std::string& out, std::string_view key,
                                          std::string_view v) {
  // Checked before quoting because `toml_string` copies high bytes unchanged.
  if (!core::is_valid_utf8(v))
    return std::unexpected(std::string(INVALID_UTF8));
  out += fmt::format("{} = {}\n", key, toml_string(v));
  return {};
}

using Write = std::expected<void, std::string>;

Write write_value(std::string& out, std::string_view key, const std::optional<core::OrgId>& v) {
  // Goes through `put_text`, so the id's text is checked for UTF-8 and escaped like any other
  // string.
  return put_text(out, key, v->to_string());
}

Write write_value(std::string& out, std::string_view key, const std::optional<core::DaemonId>& v) {
  out += fmt::format("{} = \"{}\"\n", key, v->to_string());
  return {};
}

Write write_value(std::string& out, std::string_view key, core::Mode v) {
  out += fmt::format("{} = \"{}\"\n", key, v.name());
  return {};
}

Write write_value(std::string& out, std::string_view key, const std::string& v) {
  return put_text(out, key, v);
}

Write write_value(std::string& out, std::string_view key, const std::filesystem::path& v) {
  // `native()` is the path's own byte string, so a path holding non-UTF-8 bytes fails here with
  // `INVALID_UTF8`.
  return put_text(out, key, v.native());
}

Write write_value(std::string& out, std::string_view key, bool v) {
  out += fmt::format("{} = {}\n", key, v ? "true" : "false");
  return {};
}

Write write_value(std::string& out, std::string_view key, std::uint32_t v) {
  // Every `std::uint32_t` fits in a signed 64-bit TOML integer, so there is no range check.
  out += fmt::format("{} = {}\n", key, v);
  return {};
}

Write write_value(std::string& out, std::string_view key, std::uint64_t v) {
  return put_u64(out, key, v);
}

// ---------------------------------------------------------------------------------------------
// Reading the file

std::expected<std::string, core::IoError> read_utf8_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    // Retried while interrupted by a signal; `O_CLOEXEC` keeps the descriptor out of child
    // processes.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::unexpected(core::IoError::last_os_error());
  std::string text;
  std::array<char, 16384> buf{};
  for (;;) {
    // Reads in 16 KiB chunks until `read` returns 0 at end of file; an interrupted read is
    // retried.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // The error is captured before `close`, which may overwrite `errno`.
      auto err = core::IoError::last_os_error();
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    if (n == 0)
      break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The whole text is checked only after reading, so one invalid byte anywhere gives the same
  // error.
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(core::IoError::custom(std::errc::illegal_byte_sequence,
                                                 "stream did not contain valid UTF-8"));
  }
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // `substr` clamps to the text's length, so a text shorter than `prefix` simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// -----------------------------------------------------------------------------------------------

std::expected<Config, TomlError> Config::from_toml(std::string_view document) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  // A UTF-8 byte-order mark is dropped before parsing.
  if (starts_with(document, bom))
    document.remove_prefix(bom.size());

  auto doc = TomlDocument::parse(document);
  if (!doc)
    return std::unexpected(std::move(doc.error()));

  Config c;
  std::array<bool, KEY_COUNT> seen{};
  for (std::size_t entry = 0; entry < doc->size(); ++entry) {
    const std::string_view name = doc->key(entry);
    // Starts out successful, so an entry whose name matches no key leaves `read` successful and is
    // skipped.
    TomlRead read;
    find_key([&](std::size_t i, const auto& k) {
      if (k.name != name)
        return false;
      // A second entry with a known key's name fails at the root position rather than overwriting
      // the first value.
      if (seen[i]) {
        read = std::unexpected(doc->root_error(fmt::format("duplicate field `{}`", k.name)));
      } else {
        seen[i] = true;
        // `c.*k.member` has the member's own type, which picks the matching `read` overload.
        read = doc->read(entry, c.*k.member);
      }
      return true;
    });
    // The first faulty entry in file order ends the read.
    if (!read)
      return std::unexpected(std::move(read.error()));
  }

  std::optional<TomlError> missing;
  find_key([&](std::size_t i, const auto& k) {
    // Required keys are checked in `KEYS` order, and the search stops at the first one missing;
    // example: with both `mode` and `data_dir` absent, only "missing field `mode`" is reported.
    if (k.presence == Required && !seen[i])
      missing = doc->root_error(fmt::format("missing field `{}`", k.name));
    return missing.has_value();
  });
  if (missing)
    return std::unexpected(std::move(*missing));
  return c;
}

std::expected<Config, core::DaemonError> Config::load(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) {
    return std::unexpected(core::DaemonError::config(
        fmt::format("read {}: {}", core::display_path(path), text.error().to_string())));
  }
  auto config = from_toml(*text);
  if (!config) {
    return std::unexpected(core::DaemonError::config(
        fmt::format("parse {}: {}", core::display_path(path), config.error().to_string())));
  }
  // The validation error is returned as it is, without the "read" or "parse" path prefix the other
  // failures get.
  if (auto valid = config->validate(); !valid)
    return std::unexpected(std::move(valid.error()));
  return std::move(*config);
}

std::expected<void, core::DaemonError> Config::validate() const {
  using core::DaemonError;
  using core::trim_white_space;
  auto fail = [](std::string message) {
    return std::unexpected(DaemonError::config(std::move(message)));
  };

  if (trim_white_space(relay_url).empty())
    return fail("relay_url must not be empty");
  if (!starts_with(relay_url, "wss://") && !starts_with(relay_url, "ws://") &&
      !starts_with(relay_url, "mock://")) {
    return fail(fmt::format("relay_url must be ws://, wss://, or mock://, got {}", relay_url));
  }
  if (trim_white_space(control_plane_url).empty()) {
    return fail("control_plane_url must not be empty");
  }
  if (!starts_with(control_plane_url, "http://") && !starts_with(control_plane_url, "https://")) {
    return fail(
        fmt::format("control_plane_url must be http:// or https://, got {}", control_plane_url));
  }
  // Paths are only tested for emptiness, without trimming.
  if (data_dir.empty())
    return fail("data_dir must not be empty");
  if (identity_path.empty())
    return fail("identity_path must not be empty");
  if (audit_log_path.empty())
    return fail("audit_log_path must not be empty");
  if (max_workspaces == 0)
    return fail("max_workspaces must be > 0");
  if (per_ws_cpus == 0)
    return fail("per_ws_cpus must be > 0");
  if (per_ws_mem_bytes == 0)
    return fail("per_ws_mem_bytes must be > 0");
  if (heartbeat_interval_secs == 0)
    return fail("heartbeat_interval_secs must be > 0");
  if (trim_white_space(update_manifest_url).empty()) {
    return fail("update_manifest_url must not be empty");
  }
  if (!starts_with(update_manifest_url, "http://") &&
      !starts_with(update_manifest_url, "https://")) {
    return fail(fmt::format("update_manifest_url must be http:// or https://, got {}",
                            update_manifest_url));
  }
  if (update_check_interval_secs == 0)
    return fail("update_check_interval_secs must be > 0");
  // An absent `org` passes; only a present one whose text trims to nothing fails.
  if (org && trim_white_space(org->to_string()).empty()) {
    return fail("org, if set, must not be empty");
  }
  return {};
}

std::expected<std::string, std::string> Config::to_toml() const {
  std::string out;
  // Starts out successful; the walk stops at the first failing write, whose error is then
  // returned.
  Write written;
  find_key([&](std::size_t, const auto& k) {
    // Unset optionals and false `WhenSet` flags produce no line at all.
    if (left_out(k, this->*k.member))
      return false;
    written = write_value(out, k.name, this->*k.member);
    return !written;
  });
  if (!written)
    return std::unexpected(std::move(written.error()));
  return out;
}

std::expected<void, core::DaemonError> Config::save(const std::filesystem::path& path) const {
  // A bare file name has an empty parent, so no directory is created.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    // The `error_code` overload reports failure through `ec` instead of throwing; directories that
    // already exist are not an error.
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected(core::DaemonError::io(ec));
  }
  auto text = to_toml();
  if (!text) {
    return std::unexpected(
        core::DaemonError::config(fmt::format("serialize config: {}", text.error())));
  }
  // Keeps the existing file's permission bits when the file is replaced.
  if (auto written =
          core::write_file_atomically(path, *text, core::FilePermissions::keep_existing());
      !written) {
    return std::unexpected(core::DaemonError::io(std::move(written.error())));
  }
  return {};
}

}  // namespace ostreld::config
