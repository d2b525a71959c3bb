#pragma once
// The process-wide structured logging facility: levels, targets, a directive filter and the
// line formatter. Events logged before a sink is installed are dropped.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostreld::core {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

/// The target every event of `run` is logged under: the supervisor loop, the sessions, the data
/// streams and the audit log's own warnings.
inline constexpr std::string_view SUPERVISOR_LOG_TARGET = "ostreld::supervisor";

/// One named field of an event, its value already formatted.
struct LogField {
  std::string_view name;
  std::string value;
};

/// One filter directive: an optional target prefix and the most verbose level it lets through
/// (nullopt is `off`).
struct LogDirective {
  std::optional<std::string> target;
  std::optional<LogLevel> level;
  friend bool operator==(const LogDirective&, const LogDirective&) = default;
};

/// An ordered set of directives. An event passes when the most specific directive matching its
/// target allows its level; an event no directive matches does not pass.
class LogFilter {
 public:
  LogFilter() = default;
  explicit LogFilter(std::vector<LogDirective> directives);

  /// Builds the filter from the filter variable's value: nullopt (unset or not UTF-8) or any
  /// unparsable directive gives the single directive `info`; empty pieces are skipped, so an
  /// empty value or one made of commas gives a filter without directives.
  static LogFilter from_env_value(std::optional<std::string_view> value);

  bool enabled(LogLevel level, std::string_view target) const;

  /// The most verbose level any directive lets through, or nullopt when none lets anything.
  std::optional<LogLevel> max_level() const;

  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

/// Formats one event as its finished line, newline included. `when` nullopt stands for a clock
/// that could not be read. The message and every field value are written as `safe_text` shows
/// them (controls escaped, line feeds too), so the line holds no control character but the
/// colour codes the formatter adds itself and its final line feed.
std::string format_log_line(std::optional<std::chrono::system_clock::time_point> when,
                            LogLevel level, std::string_view target, std::string_view message,
                            std::span<const LogField> fields, bool colour);

/// Installs the process-wide sink writing to descriptor `fd`. Returns false, changing nothing,
/// when a sink is already installed.
bool install_log_sink(LogFilter filter, bool colour, int fd = 1);

/// Whether an event of this level and target would be written; cheap, for guarding formatting.
bool log_enabled(LogLevel level, std::string_view target) noexcept;

/// Formats and writes one event as one whole line. Lines of concurrent events never interleave.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

}  // namespace ostreld::core

/// Logs an event; the fields (`LogField` initialisers) are only evaluated when it passes.
#define OSTRELD_LOG(level, target, message, ...)                               \
  do {                                                                         \
    if (::ostreld::core::log_enabled((level), (target)))                       \
      ::ostreld::core::log_event((level), (target), (message), {__VA_ARGS__}); \
  } while (false)

#define OSTRELD_TRACE(target, ...) \
  OSTRELD_LOG(::ostreld::core::LogLevel::Trace, target, __VA_ARGS__)
#define OSTRELD_DEBUG(target, ...) \
  OSTRELD_LOG(::ostreld::core::LogLevel::Debug, target, __VA_ARGS__)
#define OSTRELD_INFO(target, ...) OSTRELD_LOG(::ostreld::core::LogLevel::Info, target, __VA_ARGS__)
#define OSTRELD_WARN(target, ...) OSTRELD_LOG(::ostreld::core::LogLevel::Warn, target, __VA_ARGS__)
#define OSTRELD_ERROR(target, ...) \
  OSTRELD_LOG(::ostreld::core::LogLevel::Error, target, __VA_ARGS__)
