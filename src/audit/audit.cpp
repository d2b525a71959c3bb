#include "ostreld/audit/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "ostreld/core/endpoints.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/platform/platform.hpp"

namespace ostreld::audit {

namespace {

constexpr std::string_view LOG_TARGET = "ostreld::supervisor";

// Sensitive words, matched anywhere in the lower-cased key.
constexpr std::array<std::string_view, 5> SENSITIVE_KEY_WORDS = {"token", "key", "secret",
                                                                 "password", "authorization"};
constexpr std::string_view BEARER_PREFIX = "Bearer ";

// audit_line refuses values nested deeper than this rather than exhaust the stack; `append`
// never comes close, as redaction cuts every value off at 128 levels.
constexpr unsigned MAX_WRITE_DEPTH = 1024;

// Each write passes at most this many bytes.
constexpr std::size_t MAX_WRITE = 0x7fffffff;

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool is_sensitive_key(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto word : SENSITIVE_KEY_WORDS) {
    if (lower.find(word) != std::string::npos)
      return true;
  }
  return false;
}

bool is_sensitive_string(std::string_view s) {
  return s.starts_with(BEARER_PREFIX) || s.starts_with(core::ENROLLMENT_TOKEN_PREFIX);
}

bool is_continuation(unsigned char b) {
  return b >= 0x80 && b <= 0xBF;
}

/// Appends `text` quoted and escaped. Bytes that are not well-formed UTF-8 become U+FFFD, one
/// for each maximal invalid subsequence, so the line is always valid UTF-8.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      switch (b) {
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
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must fall in.
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0)
        lo = 0xA0;
      if (b == 0xED)
        hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0)
        lo = 0x90;
      if (b == 0xF4)
        hi = 0x8F;
    }
    if (len == 0) {
      out += REPLACEMENT_CHARACTER;
      ++i;
      continue;
    }
    std::size_t good = 1;
    if (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
      good = 2;
      while (good < len && i + good < n && is_continuation(s[i + good]))
        ++good;
    }
    if (good == len)
      out.append(text.substr(i, len));
    else
      out += REPLACEMENT_CHARACTER;
    i += good;
  }
  out.push_back('"');
}

/// Appends a finite double in its shortest round-trip digits: plain for decimal exponents
/// -5..15 (`1.0`, `0.00001`, `12.5`), otherwise `1e16`, `1.5e-7`.
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold a shortest double
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  bool negative = mantissa.front() == '-';
  if (negative) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.')
      digits.push_back(c);
  }
  const int n = static_cast<int>(digits.size());
  if (exponent >= 0 && exponent <= 15) {
    if (n <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
  } else if (exponent < 0 && exponent >= -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exponent);
  }
}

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
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  if (secs < 0)
    return 0;
  // The count is already at most 2^63-1: the clock's own range ends there.
  return static_cast<std::int64_t>(secs);
}

std::expected<AuditLog, AuditError> AuditLog::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(AuditError::io(core::IoError::last_os_error()));
  return AuditLog(fd);
}

AuditLog::AuditLog(AuditLog&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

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
  AuditRecord redacted{record.ts, record.action, record.workspace, record.ok, record.detail};
  redact_detail(redacted.detail, 0);
  auto line = audit_line(redacted);
  if (!line)
    return std::unexpected(line.error());

  std::string_view rest = *line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), std::min(rest.size(), MAX_WRITE));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(AuditError::io(core::IoError::last_os_error()));
    }
    if (n == 0)
      return std::unexpected(AuditError::io(
          core::IoError::custom(std::errc::io_error, "failed to write whole buffer")));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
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
  record.detail["reason"] = reason ? nlohmann::json(std::string(*reason)) : nlohmann::json();
  append_or_warn(log, record);
}

void audit_tunnel_auth(const AuditLog& log, const core::DaemonId& daemon,
                       std::string_view transport) {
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
