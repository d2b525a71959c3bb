#pragma once
// The identifiers and enums passed between the modules: UUIDs and the daemon id, the
// organisation id, the isolation tier and mode.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostreld::core {

/// Why a UUID text or byte sequence was refused. `to_string()` is the parser's own message
/// ("invalid character: found `x` at 3", ...); readers of records show `reader_message()`.
class UuidError {
 public:
  explicit UuidError(std::string message) : message_(std::move(message)) {}
  const std::string& to_string() const { return message_; }
  /// "UUID parsing failed: {}", the form a record reader reports.
  std::string reader_message() const;

 private:
  std::string message_;
};

/// What a record reader names as the expected value when a UUID is of the wrong kind.
inline constexpr std::string_view UUID_EXPECTING = "a formatted UUID string";

/// A 128-bit UUID.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  /// Reads any of the four standard text forms: 32 hex digits, hyphenated (36), braced
  /// hyphenated (38) and "urn:uuid:" + hyphenated (45); hex digits of either case.
  static std::expected<Uuid, UuidError> parse(std::string_view text);
  /// Reads exactly 16 bytes.
  static std::expected<Uuid, UuidError> from_bytes(std::span<const std::uint8_t> bytes);
  /// A random version-4 UUID from the system's entropy source. Aborts with a report when the
  /// entropy source fails (it cannot on a working system).
  static Uuid new_v4();

  const Bytes& bytes() const { return bytes_; }
  /// The hyphenated lower-case form (8-4-4-4-12).
  std::string to_string() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

/// The daemon's identifier. Text form: hyphenated lower case; debug form `DaemonId(<text>)`.
class DaemonId {
 public:
  constexpr DaemonId() = default;
  constexpr explicit DaemonId(Uuid uuid) : uuid_(uuid) {}

  static std::expected<DaemonId, UuidError> parse(std::string_view text);
  static std::expected<DaemonId, UuidError> from_bytes(std::span<const std::uint8_t> bytes);
  /// A fresh random (version 4) id.
  static DaemonId new_random() { return DaemonId(Uuid::new_v4()); }

  const Uuid& uuid() const { return uuid_; }
  std::string to_string() const { return uuid_.to_string(); }
  /// `DaemonId(` + text + `)`.
  std::string debug() const;

  friend constexpr auto operator<=>(const DaemonId&, const DaemonId&) = default;

 private:
  Uuid uuid_;
};

/// The identifier parsing error.
class IdError {
 public:
  enum class Kind : std::uint8_t { InvalidIdentifier, InvalidValue };

  static IdError invalid_identifier(std::string text) {
    return IdError(Kind::InvalidIdentifier, std::move(text));
  }
  static IdError invalid_value(std::string text) {
    return IdError(Kind::InvalidValue, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  /// "invalid identifier: {}" or "invalid value: {}".
  std::string to_string() const;

 private:
  IdError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

/// The organisation shown for a daemon that has not been enrolled yet (heartbeats, the dev
/// session's tunnel line).
inline constexpr std::string_view UNENROLLED_ORG = "unenrolled";

/// The organisation's identifier: a text that is not blank, kept exactly as given (white space
/// at the ends included).
class OrgId {
 public:
  /// The only way to make an `OrgId` from outside data. Fails with `InvalidIdentifier` "empty
  /// org id" when nothing remains after trimming Unicode White_Space from both ends.
  static std::expected<OrgId, IdError> parse(std::string_view text);

  /// The text exactly as held (display, JSON and TOML form).
  const std::string& to_string() const { return text_; }
  /// `OrgId("...")` with the text in its quoted debug form.
  std::string debug() const;

  friend bool operator==(const OrgId&, const OrgId&) = default;

 private:
  explicit OrgId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

/// The debug form of an optional organisation id: "None" or "Some(OrgId(\"...\"))".
std::string debug_optional(const std::optional<OrgId>& org);

/// The isolation tier of workspaces. Use as an enum: `Tier::Process`, `switch (tier)`.
class Tier {
 public:
  enum Value : std::uint8_t { MicroVm = 0, Container = 1, Process = 2 };

  constexpr Tier(Value v) : value_(v) {}               // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  /// Exactly "micro_vm", "container" or "process"; otherwise "unknown variant `{}`, expected one
  /// of `micro_vm`, `container`, `process`".
  static std::expected<Tier, std::string> from_name(std::string_view name);
  /// The variant number 0, 1 or 2; otherwise "invalid value: integer `{}`, expected variant
  /// index 0 <= i < 3".
  static std::expected<Tier, std::string> from_index(std::uint64_t index);
  /// The sandbox backend's tier index, counted the other way round (0 is the process tier).
  /// Indexes above 2 are an invariant breach.
  static Tier from_backend_index(std::uint8_t index);

  /// "micro_vm", "container" or "process".
  std::string_view name() const;
  /// `MicroVm`, `Container` or `Process`.
  std::string_view debug_name() const;

 private:
  Value value_;
};

/// The isolation mode. Use as an enum: `Mode::Userspace`.
class Mode {
 public:
  enum Value : std::uint8_t { Userspace = 0, Kernel = 1 };

  constexpr Mode(Value v) : value_(v) {}               // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  /// Exactly "userspace" or "kernel"; otherwise "unknown variant `{}`, expected `userspace` or
  /// `kernel`".
  static std::expected<Mode, std::string> from_name(std::string_view name);

  /// "userspace" or "kernel".
  std::string_view name() const;
  /// `Userspace` or `Kernel`.
  std::string_view debug_name() const;

 private:
  Value value_;
};

}  // namespace ostreld::core
