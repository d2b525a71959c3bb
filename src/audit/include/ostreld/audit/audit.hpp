#pragma once
// The audit log: one durable JSON line per security-relevant action of `run`, with credentials
// redacted from the free-form detail before it is written.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ostreld/core/error.hpp"
#include "ostreld/core/ids.hpp"

namespace ostreld::audit {

/// The audit log's error.
class AuditError {
 public:
  enum class Kind : std::uint8_t { Io, Serialization };

  /// "io error: {}".
  static AuditError io(core::IoError error);
  /// "serialization error: {}".
  static AuditError serialization(std::string message);

  Kind kind() const { return kind_; }
  /// The display text.
  std::string to_string() const;

 private:
  AuditError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

/// One line of the audit file. Written with the keys in the order ts, action, workspace, ok,
/// detail; `workspace` nullopt is written as null.
struct AuditRecord {
  /// Whole seconds since the Unix epoch.
  std::int64_t ts = 0;
  /// "tunnel.auth", "workspace.open", "workspace.close" or "heartbeat.send".
  std::string action;
  std::optional<core::Uuid> workspace;
  bool ok = false;
  /// Free-form content; objects come out with their keys in ascending byte order.
  nlohmann::json detail;
};

/// The value that replaces whatever redaction hides: the JSON string "[REDACTED]".
inline constexpr std::string_view REDACTED = "[REDACTED]";

/// Nesting depth at and below which every value is replaced.
inline constexpr unsigned REDACTION_DEPTH_LIMIT = 128;

/// Redacts `value`, sitting at nesting `depth`, in place: every value at depth 128 or more; the
/// value of any object key whose ASCII-lower-cased text contains "token", "key", "secret",
/// "password" or "authorization"; every string that starts with "Bearer " or with the
/// enrollment-token prefix. Keys are never changed.
void redact_detail(nlohmann::json& value, unsigned depth);

/// Serialises one record as its compact line, line feed included, with `detail` as given (no
/// redaction here). Invalid UTF-8 in a text becomes U+FFFD; non-finite numbers are null.
std::expected<std::string, AuditError> audit_line(const AuditRecord& record);

/// A record time stamp: whole seconds since the epoch, 0 for a time before it.
std::int64_t audit_timestamp(std::chrono::system_clock::time_point when);

/// The append-only audit file. Owns its descriptor; closed on destruction. Move-only.
/// Appends are made from one task at a time and take no lock.
class AuditLog {
 public:
  /// Opens `path` for appending, creating it (mode 0666 before the umask) when missing. The
  /// directory is not created. Failure: `Io`.
  static std::expected<AuditLog, AuditError> open(const std::filesystem::path& path);

  AuditLog(AuditLog&& other) noexcept;
  AuditLog& operator=(AuditLog&& other) noexcept;
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  ~AuditLog();

  /// Writes `record` as one line, its detail redacted in a copy (the caller's record is left
  /// as it was), and flushes the file to stable storage before returning. A failed write can
  /// leave part of the line in the file; a record that cannot be serialised writes nothing.
  std::expected<void, AuditError> append(const AuditRecord& record) const;

 private:
  explicit AuditLog(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// Appends a "workspace.open" or "workspace.close" record stamped now, with detail
/// {"reason": reason or null}. A failure is logged as a warning, never returned.
void audit_workspace(const AuditLog& log, std::string_view action, const core::Uuid& workspace,
                     bool ok, std::optional<std::string_view> reason);

/// Appends the "tunnel.auth" record stamped now (no workspace, ok true) with detail
/// {"daemon": the id's text, "transport": transport}. A failure is logged as a warning.
void audit_tunnel_auth(const AuditLog& log, const core::DaemonId& daemon,
                       std::string_view transport);

}  // namespace ostreld::audit
