/*
 * Turns audit records into single JSON lines and appends them to a file. AuditLog::append copies
 * the record and runs redact_detail over its detail: sensitive keys, bearer or enrollment-token
 * strings and anything nested too deep become REDACTED. audit_line then serializes the copy in the
 * fixed key order ts, action, workspace, ok, detail. The whole line is written and flushed to
 * storage with full_fsync, retrying on EINTR. AuditLog owns its descriptor alone: a move hands it
 * over and leaves -1 behind, and the destructor closes it. audit_workspace and audit_tunnel_auth
 * stamp records with the current time and only log a warning when appending fails.
 */
#include "ostreld/audit/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "ostreld/core/endpoints.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/core/write_all.hpp"
#include "ostreld/json/writer.hpp"
#include "ostreld/platform/platform.hpp"

namespace ostreld::audit {

namespace {

constexpr std::string_view LOG_TARGET = core::SUPERVISOR_LOG_TARGET;

// Sensitive words, matched anywhere in the lower-cased key.
constexpr std::array<std::string_view, 5> SENSITIVE_KEY_WORDS = {"token", "key", "secret",
                                                                 "password", "authorization"};
constexpr std::string_view BEARER_PREFIX = "Bearer ";

// audit_line refuses values nested deeper than this rather than exhaust the stack; `append`
// never comes close, as redaction cuts every value off at 128 levels.
constexpr unsigned MAX_WRITE_DEPTH = 1024;

// Matches by substring after lower-casing, so "apiKeyId" becomes "apikeyid", contains "key" and is
// sensitive; so is "monkey".
bool is_sensitive_key(std::string_view key) {
  const std::string lower = core::ascii_lower(key);
  for (auto word : SENSITIVE_KEY_WORDS) {
    if (lower.find(word) != std::string::npos)
      return true;
  }
  return false;
}

// The prefixes are compared case-sensitively: "Bearer abc" is redacted, "bearer abc" is not.
bool is_sensitive_string(std::string_view s) {
  return s.starts_with(BEARER_PREFIX) || s.starts_with(core::ENROLLMENT_TOKEN_PREFIX);
}

/// Appends `text` as a JSON string, each maximal ill-formed UTF-8 subsequence replaced by one
/// U+FFFD, so the line is always valid UTF-8.
void append_quoted(std::string& out, std::string_view text) {
  // Valid text goes through unchanged; only ill-formed input pays for the lossy copy.
  if (core::is_valid_utf8(text))
    json::append_string(out, text);
  else
    json::append_string(out, core::utf8_lossy(text));
}

/// Appends a double in its shortest round-trip digits (plain for decimal exponents -5..15:
/// `1.0`, `0.00001`, `12.5`; otherwise `1e16`, `1.5e-7`), `null` when not finite.
void append_double(std::string& out, double v) {
  // NaN and both infinities have no JSON form, so they become null.
  if (!std::isfinite(v))
    out += "null";
  else
    out += json::format_f64_short(v);
}

// Returns false once nesting passes MAX_WRITE_DEPTH, leaving out half-written; audit_line then
// discards it. Depth starts at 0 for the top value, so the top value plus 1024 nested levels are
// accepted.
bool append_value(std::string& out, const nlohmann::json& v, unsigned depth) {
  if (depth > MAX_WRITE_DEPTH)
    return false;
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return true;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case T::number_float:
      append_double(out, v.get<double>());
      return true;
    case T::string:
      append_quoted(out, v.get_ref<const std::string&>());
      return true;
    case T::binary: {
      // Byte strings travel as arrays of numbers.
      out.push_back('[');
      bool first = true;
      for (auto byte : v.get_binary()) {
        if (!first)
          out.push_back(',');
        first = false;
        out += std::to_string(static_cast<unsigned>(byte));
      }
      out.push_back(']');
      return true;
    }
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first)
          out.push_back(',');
        first = false;
        if (!append_value(out, element, depth + 1))
          return false;
      }
      out.push_back(']');
      return true;
    }
    case T::object: {
      // The object's map keeps its keys in ascending byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, element] : v.items()) {
        if (!first)
          out.push_back(',');
        first = false;
        append_quoted(out, key);
        out.push_back(':');
        if (!append_value(out, element, depth + 1))
          return false;
      }
      out.push_back('}');
      return true;
    }
  }
  // Only reached for a type tag outside the cases above, which is treated as a failure.
  return false;
}

std::int64_t now_timestamp() {
  return audit_timestamp(std::chrono::system_clock::now());
}

void append_or_warn(const AuditLog& log, const AuditRecord& record) {
  if (auto r = log.append(record); !r)
    OSTRELD_WARN(LOG_TARGET, "audit record failed", core::LogField{"error", r.error().to_string()});
}

}  // namespace

AuditError AuditError::io(core::IoError error) {
  return AuditError(Kind::Io, error.to_string());
}

AuditError AuditError::serialization(std::string message) {
  return AuditError(Kind::Serialization, std::move(message));
}

std::string AuditError::to_string() const {
  return (kind_ == Kind::Io ? "io error: " : "serialization error: ") + text_;
}

// Works in place. At depth REDACTION_DEPTH_LIMIT or more the whole subtree is replaced, whatever
// it holds. In an object, a sensitive key has its value replaced whatever its type, even a nested
// object, without looking inside. Numbers, booleans and null are never touched; array elements and
// other keys recurse one level deeper.
void redact_detail(nlohmann::json& value, unsigned depth) {
  if (depth >= REDACTION_DEPTH_LIMIT) {
    value = REDACTED;
    return;
  }
  if (value.is_array()) {
    for (auto& element : value)
      redact_detail(element, depth + 1);
  } else if (value.is_object()) {
    for (auto& [key, element] : value.items()) {
      if (is_sensitive_key(key))
        element = REDACTED;
      else
        redact_detail(element, depth + 1);
    }
  } else if (value.is_string()) {
    if (is_sensitive_string(value.get_ref<const std::string&>()))
      value = REDACTED;
  }
}

// Does no redaction itself; append calls redact_detail first. The trailing newline makes each
// record exactly one line. On a nesting failure the partial line is dropped and a serialization
// error returned.
std::expected<std::string, AuditError> audit_line(const AuditRecord& record) {
  std::string line;
  line.reserve(128);
  line += "{\"ts\":";
  line += std::to_string(record.ts);
  line += ",\"action\":";
  append_quoted(line, record.action);
  line += ",\"workspace\":";
  if (record.workspace)
    append_quoted(line, record.workspace->to_string());
  else
    line += "null";
  line += ",\"ok\":";
  line += record.ok ? "true" : "false";
  line += ",\"detail\":";
  if (!append_value(line, record.detail, 0))
    return std::unexpected(AuditError::serialization("recursion limit exceeded"));
  line += "}\n";
  return line;
}

std::int64_t audit_timestamp(std::chrono::system_clock::time_point when) {
  // duration_cast truncates toward zero: 1.9 s after the epoch gives 1, and times before the epoch
  // are clamped to 0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  if (secs < 0)
    return 0;
  // The count is already at most 2^63-1: the clock's own range ends there.
  return static_cast<std::int64_t>(secs);
}

std::expected<AuditLog, AuditError> AuditLog::open(const std::filesystem::path& path) {
  // O_APPEND puts each write at the end of the file; 0666 is narrowed by the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(AuditError::io(core::IoError::last_os_error()));
  return AuditLog(fd);
}

AuditLog::AuditLog(AuditLog&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Self-move is skipped so the descriptor is not closed and then kept.
AuditLog& AuditLog::operator=(AuditLog&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AuditLog::~AuditLog() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::expected<void, AuditError> AuditLog::append(const AuditRecord& record) const {
  // A copy, so redaction never alters the caller's record.
  AuditRecord redacted{record.ts, record.action, record.workspace, record.ok, record.detail};
  redact_detail(redacted.detail, 0);
  auto line = audit_line(redacted);
  if (!line)
    return std::unexpected(line.error());

  if (auto written = core::write_all(fd_, *line); !written)
    return std::unexpected(AuditError::io(std::move(written.error())));
  // Success is reported only once full_fsync succeeds. An interrupted sync is retried, and any
  // other error is returned even though the bytes may already be in the file.
  for (;;) {
    std::error_code ec = platform::full_fsync(fd_);
    if (!ec)
      return {};
    if (ec != std::errc::interrupted)
      return std::unexpected(AuditError::io(core::IoError(ec)));
  }
}

void audit_workspace(const AuditLog& log, std::string_view action, const core::Uuid& workspace,
                     bool ok, std::optional<std::string_view> reason) {
  AuditRecord record;
  record.ts = now_timestamp();
  record.action = std::string(action);
  record.workspace = workspace;
  record.ok = ok;
  record.detail = nlohmann::json::object();
  // The reason key is always present, null when no reason is given.
  record.detail["reason"] = reason ? nlohmann::json(std::string(*reason)) : nlohmann::json();
  append_or_warn(log, record);
}

void audit_tunnel_auth(const AuditLog& log, const core::DaemonId& daemon,
                       std::string_view transport) {
  // No workspace is set, so the line carries "workspace":null.
  AuditRecord record;
  record.ts = now_timestamp();
  record.action = "tunnel.auth";
  record.ok = true;
  record.detail = nlohmann::json::object();
  record.detail["daemon"] = daemon.to_string();
  record.detail["transport"] = std::string(transport);
  append_or_warn(log, record);
}

}  // namespace ostreld::audit
