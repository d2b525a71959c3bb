#pragma once
// The release manifest, the version comparison and the integrity gates of a download.
//
//     auto m = Manifest::deserialize(body);              // UpdateError::Manifest on refusal
//     if (m && is_newer(m->latest, core::VERSION)) {
//       auto entry = find_target(*m, core::TARGET_TRIPLE); // UpdateError::NoArtifact
//       ...download entry->url...
//       auto ok = verify_artifact(bytes, *entry);        // size, then SHA-256
//     }

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "ostreld/json/record.hpp"
#include "ostreld/update/error.hpp"

namespace ostreld::update {

/// The largest manifest body read, in bytes (inclusive).
inline constexpr std::size_t MANIFEST_CAP = 262144;

/// The only manifest schema this daemon acts on.
inline constexpr std::uint32_t MANIFEST_SCHEMA = 1;

/// One target's artifact: where the executable is, its SHA-256 (hex) and its size in bytes.
struct TargetEntry {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const TargetEntry&, const TargetEntry&) = default;
};

/// Target triple to artifact; a triple given twice keeps its later entry.
using Targets = std::map<std::string, TargetEntry>;

/// The release manifest. `channel`, `released_at` and `install_sh` are read and not used.
struct Manifest {
  std::uint32_t schema = 0;
  std::string latest;
  std::string channel;
  std::string released_at;
  std::string install_sh;
  Targets targets;

  /// Reads and checks a manifest body: the JSON record (unknown keys ignored, duplicates and
  /// missing required keys refused, only white space after it), then schema 1 and a `latest`
  /// that holds something other than white space. Refusals are `UpdateError::Manifest`
  /// ("parse json: {reader message}", "unsupported schema ...", "manifest.latest is empty").
  static std::expected<Manifest, UpdateError> deserialize(std::span<const std::uint8_t> body);
  static std::expected<Manifest, UpdateError> deserialize(std::string_view body);

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

/// Whether `latest` names a newer version than `current`: both trimmed of white space; the
/// dotted numeric cores (before the first '-' or '+') compared piece by piece, a longer list
/// winning a tie of its prefix; equal cores make a release newer than a suffixed text. Anything
/// that does not parse as a core is never newer.
bool is_newer(std::string_view latest, std::string_view current);

/// The artifact of `triple` (exact, case-sensitive), or `UpdateError::NoArtifact`.
std::expected<TargetEntry, UpdateError> find_target(const Manifest& manifest,
                                                    std::string_view triple);

/// The lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

/// The two gates of a download: the byte count equals `entry.size`, then the SHA-256 equals
/// `entry.sha256` (trimmed of white space, ASCII letters compared without case).
/// Refusals are `UpdateError::Integrity`.
std::expected<void, UpdateError> verify_artifact(std::span<const std::uint8_t> bytes,
                                                 const TargetEntry& entry);

}  // namespace ostreld::update

template <>
struct ostreld::json::Record<ostreld::update::TargetEntry> {
  static constexpr std::string_view expecting = "struct TargetEntry";
  static constexpr auto fields =
      std::make_tuple(json::field("url", &update::TargetEntry::url),
                      json::field("sha256", &update::TargetEntry::sha256),
                      json::field("size", &update::TargetEntry::size));
};

/// `targets`: an object of triple to entry ("a map"); a repeated triple keeps its later entry.
template <>
struct ostreld::json::Decode<ostreld::update::Targets> {
  static Result<update::Targets> read(StreamIn& in);
  static Result<update::Targets> read(ValueIn& in);
};

template <>
struct ostreld::json::Record<ostreld::update::Manifest> {
  static constexpr std::string_view expecting = "struct Manifest";
  static constexpr auto fields =
      std::make_tuple(json::field("schema", &update::Manifest::schema),
                      json::field("latest", &update::Manifest::latest),
                      json::field_or_default("channel", &update::Manifest::channel),
                      json::field_or_default("released_at", &update::Manifest::released_at),
                      json::field_or_default("install_sh", &update::Manifest::install_sh),
                      json::field("targets", &update::Manifest::targets));
};
