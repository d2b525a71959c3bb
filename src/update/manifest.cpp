/*
 * Reads and checks the update manifest. It decodes the triple-to-artifact map either straight from
 * a JSON stream or from an already buffered value, then `Manifest::deserialize` checks the schema
 * and that `latest` is not blank. `is_newer` compares dotted version cores with a
 * release-over-suffix tie rule. `find_target` picks one artifact, and `verify_artifact` checks
 * downloaded bytes against that artifact's declared size and SHA-256. Nothing here touches the
 * network or the disk.
 */
#include "ostreld/update/manifest.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "ostreld/core/encoding.hpp"
#include "ostreld/core/text.hpp"

namespace ostreld::json {

// Streaming decode of the triple map. It skips whitespace, requires '{', enters one nesting level,
// consumes the brace, then reads key, colon and `TargetEntry` until `next_key` reports the end of
// the map. A triple that appears twice keeps its later entry, because of `insert_or_assign`.
// Errors raised inside the loop pass through `r.fix` before they are returned.
Result<update::Targets> Decode<update::Targets>::read(StreamIn& in) {
  Reader& r = in.reader();
  auto p = r.peek_ws();
  if (!p)
    return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*p != '{')
    return std::unexpected(r.peek_invalid_type("a map"));
  if (auto e = r.enter(); !e)
    return std::unexpected(std::move(e.error()));
  r.eat();
  update::Targets out;
  // The loop sits in a lambda so that every exit, whether an error or the end of the map, comes
  // back to the one `leave` below, which pairs with the `enter` above.
  auto body = [&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key)
        return std::unexpected(std::move(key.error()));
      if (!*key)
        return {};
      // The key's view lives only until the next string is read.
      std::string triple(**key);
      if (auto c = r.parse_colon(); !c)
        return std::unexpected(std::move(c.error()));
      auto entry = Decode<update::TargetEntry>::read(in);
      if (!entry)
        return std::unexpected(std::move(entry.error()));
      out.insert_or_assign(std::move(triple), std::move(*entry));
    }
  }();
  r.leave();
  if (!body)
    return std::unexpected(r.fix(std::move(body.error())));
  if (auto end = r.end_map(); !end)
    return std::unexpected(std::move(end.error()));
  return out;
}

// Same map, read from a buffered value: anything but an object is an invalid type "a map". Entries
// are decoded in order and the first failing entry's error is returned as is. If a key repeats,
// the later entry wins.
Result<update::Targets> Decode<update::Targets>::read(ValueIn& in) {
  const Value& v = in.value();
  if (v.kind != Value::Kind::Object)
    return std::unexpected(invalid_type(v.unexpected(), "a map"));
  update::Targets out;
  for (const auto& [key, item] : v.entries) {
    ValueIn sub(item);
    auto entry = Decode<update::TargetEntry>::read(sub);
    if (!entry)
      return std::unexpected(std::move(entry.error()));
    out.insert_or_assign(key, std::move(*entry));
  }
  return out;
}

}  // namespace ostreld::json

namespace ostreld::update {
namespace {

/// A version core as its dotted numbers; nullopt when any piece is empty, holds anything but
/// decimal digits or does not fit in 64 bits.
std::optional<std::vector<std::uint64_t>> parse_core(std::string_view core) {
  // Each pass takes the text up to the next dot. "1.20.3" gives {1, 20, 3}. ".1", "1..2" and "1."
  // fail: in "1." the second pass sees an empty piece after the dot.
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = core.find('.');
    const std::string_view piece = core.substr(0, dot);
    if (piece.empty())
      return std::nullopt;
    std::uint64_t n = 0;
    const char* end = piece.data() + piece.size();
    // A value above 2^64-1 makes `from_chars` report out of range, so "18446744073709551616" gives
    // nullopt.
    auto [ptr, ec] = std::from_chars(piece.data(), end, n);
    // from_chars takes no sign and no blanks, so only digits can reach the end.
    if (ec != std::errc{} || ptr != end)
      return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos)
      return out;
    core.remove_prefix(dot + 1);
  }
}

// A version text cut at its first '-' or '+': the core before the cut, and whether anything
// followed it.
struct SplitVersion {
  std::string_view core;
  bool has_suffix = false;
};

// "1.2.0-rc1+b7" gives core "1.2.0" with a suffix; "1.2.0" comes back whole with `has_suffix`
// false.
SplitVersion split_suffix(std::string_view text) {
  const auto at = text.find_first_of("-+");
  if (at == std::string_view::npos)
    return {text, false};
  return {text.substr(0, at), true};
}

}  // namespace

// Checks run in a fixed order: JSON parse, then schema, then `latest`. A wrong schema is therefore
// reported even when `latest` is also blank, and all three failures are `Manifest` errors.
std::expected<Manifest, UpdateError> Manifest::deserialize(std::span<const std::uint8_t> body) {
  auto read = json::from_slice<Manifest>(body);
  if (!read)
    return std::unexpected(UpdateError::manifest("parse json: " + read.error().to_string()));
  if (read->schema != MANIFEST_SCHEMA) {
    return std::unexpected(UpdateError::manifest(fmt::format(
        "unsupported schema {} (this daemon understands schema {}); refusing to act on it",
        read->schema, MANIFEST_SCHEMA)));
  }
  // Trimming makes a whitespace-only `latest` count as empty; the stored value keeps its original
  // spacing.
  if (core::trim_white_space(read->latest).empty())
    return std::unexpected(UpdateError::manifest("manifest.latest is empty"));
  return std::move(*read);
}

// Same bytes, reinterpreted in place as unsigned.
std::expected<Manifest, UpdateError> Manifest::deserialize(std::string_view body) {
  return deserialize(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// Trimmed texts that are equal are never newer, and a core that fails to parse on either side
// gives false. "1.10.0" against "1.9.0" compares {1,10,0} with {1,9,0} and is true. "1.2.0"
// against "1.2.0-rc1" has equal cores, and only the current one has a suffix, so it is true.
// "1.2.0-rc2" against "1.2.0-rc1" is false, because suffixes are never compared with each other.
bool is_newer(std::string_view latest, std::string_view current) {
  latest = core::trim_white_space(latest);
  current = core::trim_white_space(current);
  if (latest == current)
    return false;
  const SplitVersion l = split_suffix(latest);
  const SplitVersion c = split_suffix(current);
  const auto lv = parse_core(l.core);
  const auto cv = parse_core(c.core);
  if (!lv || !cv)
    return false;
  // Lexicographic order of the pieces; a list that runs out first with all pieces equal is
  // the smaller one.
  if (*lv != *cv)
    return *lv > *cv;
  // Same core: a release is newer than a pre-release or build-tagged text of it.
  return c.has_suffix && !l.has_suffix;
}

// Exact match on the triple; a missing triple becomes `NoArtifact` naming it. The returned entry
// is a copy.
std::expected<TargetEntry, UpdateError> find_target(const Manifest& manifest,
                                                    std::string_view triple) {
  auto it = manifest.targets.find(std::string(triple));
  if (it == manifest.targets.end())
    return std::unexpected(UpdateError::no_artifact(std::string(triple)));
  return it->second;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return core::hex_lower(core::sha256(bytes));
}

// Size is checked before hashing, so a short or overlong body fails without computing a digest.
// The digest comparison ignores case and whitespace around the manifest's value, so " ABC..."
// matches a computed "abc...". The error shows the manifest digest as written.
std::expected<void, UpdateError> verify_artifact(std::span<const std::uint8_t> bytes,
                                                 const TargetEntry& entry) {
  if (bytes.size() != entry.size) {
    return std::unexpected(UpdateError::integrity(
        fmt::format("size {} != manifest size {}", bytes.size(), entry.size)));
  }
  const std::string computed = sha256_hex(bytes);
  if (!core::ascii_iequals(computed, core::trim_white_space(entry.sha256))) {
    return std::unexpected(UpdateError::integrity(
        fmt::format("sha256 {} != manifest sha256 {}", computed, entry.sha256)));
  }
  return {};
}

}  // namespace ostreld::update
