/*
 * Parses, formats and generates 128-bit UUIDs, wraps them in typed identifiers, and maps the Tier
 * and Mode enums to and from their names and indices. Uuid::parse tries an exact-length path
 * through parse_digits, and only when that fails does it call explain to build a descriptive
 * UuidError. DaemonId forwards to Uuid and passes its error on unchanged. Tier and Mode accept
 * only known names or indices and report anything else as a message string.
 */
#include "ostreld/core/ids.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "ostreld/core/assert.hpp"
#include "ostreld/core/encoding.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/platform/platform.hpp"

namespace ostreld::core {
namespace {

/// Reads 32 hex digits, skipping the hyphens at the hyphenated form's four positions when
/// `hyphenated`. nullopt on any deviation; the caller then works out why.
std::optional<Uuid::Bytes> parse_digits(std::string_view s, bool hyphenated) {
  Uuid::Bytes out{};
  std::size_t pos = 0;
  // The caller has already checked the length, so s holds exactly 36 bytes when hyphenated and 32
  // otherwise, and s[pos + 1] stays in range. i counts output bytes while pos counts input
  // characters.
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (s[pos] != '-')
        return std::nullopt;
      ++pos;
    }
    int hi = hex_digit_value(s[pos]);
    int lo = hex_digit_value(s[pos + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    // For example, the digits 'a' and '7' give 10 << 4 | 7 = 0xA7.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

/// Explains why `input` is not a UUID: the first bad character, else the hyphen count, else
/// the first group of the wrong length. Positions count bytes from 1, prefix included.
UuidError explain(std::string_view input) {
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  // The brace form is tested before the urn prefix, and offset keeps reported positions relative
  // to the whole input.
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with("urn:uuid:")) {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }

  std::size_t hyphens = 0;
  std::size_t bounds[4] = {};
  for (std::size_t i = 0; i < body.size();) {
    char c = body[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Report the whole character, not its first byte.
      std::size_t len = 1;
      // UTF-8 continuation bytes have the form 10xxxxxx, so the loop gathers the lead byte and its
      // followers.
      while (i + len < body.size() && (static_cast<unsigned char>(body[i + len]) & 0xC0) == 0x80)
        ++len;
      return UuidError(fmt::format("invalid character: found `{}` at {}",
                                   utf8_lossy(body.substr(i, len)), i + offset + 1));
    }
    if (c == '-') {
      // Only the first four hyphen positions are recorded; any further hyphens are just counted
      // for the group-count message.
      if (hyphens < 4)
        bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_digit_value(c) < 0) {
      return UuidError(fmt::format("invalid character: found `{}` at {}", c, i + offset + 1));
    }
    ++i;
  }

  // A hyphen-free plain input gets here only when its length is not 32, since a 32-digit string
  // would have parsed. For example, 31 hex digits give "invalid length: found 31". A braced or urn
  // body without hyphens instead reports a group count of 1.
  if (hyphens == 0 && simple)
    return UuidError(fmt::format("invalid length: found {}", input.size()));
  if (hyphens != 4)
    return UuidError(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
  // These are the group start offsets and lengths of the 8-4-4-4-12 layout within the body.
  constexpr std::size_t starts[5] = {0, 9, 14, 19, 24};
  constexpr std::size_t lengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // For example, in "12345678-123-…" the second hyphen sits at 12 instead of 13, so the message
    // reads group 1, expected 4, found 12 - 9 = 3.
    if (bounds[g] != starts[g + 1] - 1) {
      // Earlier groups are right, so this one starts where it should: bounds[g] >= starts[g].
      return UuidError(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                                   lengths[g], bounds[g] - starts[g]));
    }
  }
  // All four hyphens are in place here, so only the last group can be wrong; a 35-byte body gives
  // found 11.
  return UuidError(fmt::format("invalid group length in group 4: expected 12, found {}",
                               body.size() - starts[4]));
}

}  // namespace

std::string UuidError::reader_message() const {
  return "UUID parsing failed: " + message_;
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  std::optional<Bytes> bytes;
  // The four accepted lengths are 32 plain, 36 hyphenated, 38 braced, and 45 with the 9-byte urn
  // prefix plus 36.
  if (text.size() == 32) {
    bytes = parse_digits(text, false);
  } else if (text.size() == 36) {
    bytes = parse_digits(text, true);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    bytes = parse_digits(text.substr(1, 36), true);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    bytes = parse_digits(text.substr(9), true);
  }
  if (bytes)
    return Uuid(*bytes);
  return std::unexpected(explain(text));
}

std::expected<Uuid, UuidError> Uuid::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16)
    return std::unexpected(
        UuidError(fmt::format("invalid length: expected 16 bytes, found {}", bytes.size())));
  Bytes out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return Uuid(out);
}

Uuid Uuid::new_v4() {
  Bytes b{};
  // A failed entropy source aborts the process rather than producing a predictable identifier.
  if (auto ec = platform::fill_random(std::as_writable_bytes(std::span(b)))) {
    fatal(fmt::format("the entropy source failed while making a UUID: {}", ec.message()));
  }
  // The high nibble of byte 6 is forced to 4, marking version 4.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 are forced to 10, marking the RFC 4122 variant.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens are placed before bytes 4, 6, 8 and 10, giving the lowercase 8-4-4-4-12 form that
    // parse accepts.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out.push_back('-');
    out.push_back(digits[bytes_[i] >> 4]);
    out.push_back(digits[bytes_[i] & 0x0F]);
  }
  return out;
}

std::expected<DaemonId, UuidError> DaemonId::parse(std::string_view text) {
  auto u = Uuid::parse(text);
  if (!u)
    return std::unexpected(std::move(u.error()));
  return DaemonId(*u);
}

std::expected<DaemonId, UuidError> DaemonId::from_bytes(std::span<const std::uint8_t> bytes) {
  auto u = Uuid::from_bytes(bytes);
  if (!u)
    return std::unexpected(std::move(u.error()));
  return DaemonId(*u);
}

std::string DaemonId::debug() const {
  return "DaemonId(" + uuid_.to_string() + ")";
}

std::string IdError::to_string() const {
  switch (kind_) {
    case Kind::InvalidIdentifier:
      return "invalid identifier: " + text_;
    case Kind::InvalidValue:
      return "invalid value: " + text_;
  }
  // This is reached only for a kind_ outside the two enumerators.
  return text_;
}

std::expected<OrgId, IdError> OrgId::parse(std::string_view text) {
  // A whitespace-only id is rejected, but a valid id is stored untrimmed, surrounding spaces
  // included.
  if (trim_white_space(text).empty())
    return std::unexpected(IdError::invalid_identifier("empty org id"));
  return OrgId(std::string(text));
}

std::string OrgId::debug() const {
  return "OrgId(" + debug_quote(text_) + ")";
}

std::string debug_optional(const std::optional<OrgId>& org) {
  if (!org)
    return "None";
  return "Some(" + org->debug() + ")";
}

std::expected<Tier, std::string> Tier::from_name(std::string_view name) {
  if (name == "micro_vm")
    return Tier(MicroVm);
  if (name == "container")
    return Tier(Container);
  if (name == "process")
    return Tier(Process);
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `micro_vm`, `container`, `process`", name));
}

std::expected<Tier, std::string> Tier::from_index(std::uint64_t index) {
  // Indices 0 to 2 map straight onto Value by cast, so this check bounds the cast.
  if (index < 3)
    return Tier(static_cast<Value>(index));
  return std::unexpected(
      fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", index));
}

Tier Tier::from_backend_index(std::uint8_t index) {
  OSTRELD_ASSERT(index <= 2,
                 fmt::format("sandbox backend reported tier index {} (want 0 to 2)", index));
  // The backend numbers tiers in reverse order: backend index 0 becomes Value 2, and 2 becomes
  // Value 0.
  return Tier(static_cast<Value>(2 - index));
}

std::string_view Tier::name() const {
  switch (value_) {
    case MicroVm:
      return "micro_vm";
    case Container:
      return "container";
    case Process:
      return "process";
  }
  // This covers a value_ outside the three enumerators.
  return "process";
}

std::string_view Tier::debug_name() const {
  switch (value_) {
    case MicroVm:
      return "MicroVm";
    case Container:
      return "Container";
    case Process:
      return "Process";
  }
  return "Process";
}

std::expected<Mode, std::string> Mode::from_name(std::string_view name) {
  if (name == "userspace")
    return Mode(Userspace);
  if (name == "kernel")
    return Mode(Kernel);
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected `userspace` or `kernel`", name));
}

std::string_view Mode::name() const {
  // Any value other than Kernel is named userspace.
  return value_ == Kernel ? "kernel" : "userspace";
}

std::string_view Mode::debug_name() const {
  return value_ == Kernel ? "Kernel" : "Userspace";
}

}  // namespace ostreld::core
