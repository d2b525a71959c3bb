/*
 * Parses a filter text into directives, holds one sink for the whole process, and formats and
 * writes each enabled event as a single line. `LogFilter::from_env_value` parses a comma-separated
 * list, and `install_log_sink` publishes the filter, the colour choice and the descriptor once.
 * After that, `log_enabled` and `log_event` read the sink from any thread. Until a sink is
 * installed, every event is dropped.
 */
#include "ostreld/core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "ostreld/core/text.hpp"
#include "ostreld/core/write_all.hpp"

namespace ostreld::core {
namespace {

// Matches case-insensitively. Both "off" and an unknown word return nullopt, so `ok` tells them
// apart: it is false only for a word that names no level.
std::optional<LogLevel> parse_level(std::string_view s, bool& ok) {
  auto eq = [&](std::string_view name) { return ascii_iequals(s, name); };
  ok = true;
  if (eq("trace"))
    return LogLevel::Trace;
  if (eq("debug"))
    return LogLevel::Debug;
  if (eq("info"))
    return LogLevel::Info;
  if (eq("warn"))
    return LogLevel::Warn;
  if (eq("error"))
    return LogLevel::Error;
  if (eq("off"))
    return std::nullopt;
  ok = false;
  return std::nullopt;
}

// A target is one or more ASCII letters, digits, '_', ':', '-' or '.'.
bool valid_target(std::string_view t) {
  if (t.empty())
    return false;
  for (char c : t) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == ':' || c == '-' || c == '.';
    if (!word)
      return false;
  }
  return true;
}

// A directive is `level`, `target` (everything for that target) or `target=level`.
std::optional<LogDirective> parse_directive(std::string_view piece) {
  // A bare word that names a level sets the level for every target, and any other bare word
  // enables every level for that target. "net=" is refused because its level is empty, and "=info"
  // is refused because its target is empty.
  auto eq = piece.find('=');
  bool ok = false;
  if (eq == std::string_view::npos) {
    auto level = parse_level(piece, ok);
    if (ok)
      return LogDirective{std::nullopt, level};
    if (!valid_target(piece))
      return std::nullopt;
    return LogDirective{std::string(piece), LogLevel::Trace};
  }
  auto target = piece.substr(0, eq);
  auto level = parse_level(piece.substr(eq + 1), ok);
  if (!ok || !valid_target(target))
    return std::nullopt;
  return LogDirective{std::string(target), level};
}

struct Sink {
  LogFilter filter;
  bool colour = true;
  int fd = 1;
};

// Published once and never freed. The acquire loads pair with the release store in
// `install_log_sink`, so a reader that sees the pointer also sees the finished Sink.
std::atomic<Sink*> g_sink{nullptr};
std::mutex g_install_mutex;
std::mutex g_write_mutex;

void write_line(int fd, std::string_view line) {
  std::lock_guard lock(g_write_mutex);
  // A failed log write cannot itself be logged, so it is reported on stderr and the event is lost.
  if (auto written = core::write_all(fd, line); !written) {
    std::fprintf(stderr, "ostreld: failed to write a log line: %s\n",
                 written.error().code().message().c_str());
  }
}

}  // namespace

LogFilter::LogFilter(std::vector<LogDirective> directives) : directives_(std::move(directives)) {}

// Empty pieces are skipped, so "info,,net=debug" and a trailing comma are both accepted. One bad
// piece discards the whole value and gives the fallback, info for every target; an unset variable
// gives the same. An empty value gives no directives, so nothing is enabled.
LogFilter LogFilter::from_env_value(std::optional<std::string_view> value) {
  LogFilter fallback({LogDirective{std::nullopt, LogLevel::Info}});
  if (!value)
    return fallback;
  std::vector<LogDirective> out;
  std::string_view rest = *value;
  while (true) {
    auto comma = rest.find(',');
    auto piece = rest.substr(0, comma);
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d)
        return fallback;
      out.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos)
      break;
    rest.remove_prefix(comma + 1);
  }
  return LogFilter(std::move(out));
}

// The most specific directive decides. A targeted directive whose name prefixes `target` beats any
// global one, a longer prefix beats a shorter one, and on equal length the later one wins; among
// global directives the first wins. E.g. with "info,net=debug", Debug is on for "net::tcp" but off
// for "db". A chosen "off" directive, or no match at all, disables the event.
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const LogDirective* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& d : directives_) {
    if (!d.target) {
      if (best == nullptr)
        best = &d;
      continue;
    }
    if (target.starts_with(*d.target) &&
        (best == nullptr || !best->target || d.target->size() >= best_len)) {
      best = &d;
      best_len = d.target->size();
    }
  }
  if (best == nullptr || !best->level)
    return false;
  return level >= *best->level;
}

// Returns the most verbose level any directive enables, ignoring "off", or nullopt when no
// directive has a level. E.g. "warn,net=trace" gives Trace.
std::optional<LogLevel> LogFilter::max_level() const {
  std::optional<LogLevel> most;
  for (const auto& d : directives_) {
    if (d.level && (!most || *d.level < *most))
      most = d.level;
  }
  return most;
}

std::string format_log_line(std::optional<std::chrono::system_clock::time_point> when,
                            LogLevel level, std::string_view target, std::string_view message,
                            std::span<const LogField> fields, bool colour) {
  // Names are padded to five characters so the columns line up. Both arrays are indexed by the
  // level's value, so they follow LogLevel's order from Trace to Error.
  static constexpr std::string_view NAMES[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  // TRACE purple, DEBUG blue, INFO green, WARN yellow, ERROR red.
  static constexpr std::string_view COLOURS[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                                 "\x1b[31m"};
  constexpr std::string_view DIM = "\x1b[2m";
  constexpr std::string_view RESET = "\x1b[0m";

  std::string line;
  line.reserve(96 + message.size());
  if (colour)
    line += DIM;
  bool stamped = false;
  if (when) {
    // Splits the time into whole seconds for gmtime_r and a microsecond remainder; floor keeps the
    // remainder non-negative before the epoch. E.g. 1.5 s after the epoch prints
    // "1970-01-01T00:00:01.500000Z".
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(when->time_since_epoch());
    auto secs = std::chrono::floor<std::chrono::seconds>(us);
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    if (::gmtime_r(&t, &tm) != nullptr) {
      fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     (us - secs).count());
      stamped = true;
    }
  }
  if (!stamped)
    line += "<unknown time>";
  if (colour)
    line += RESET;
  line += ' ';
  auto idx = static_cast<std::size_t>(level);
  if (colour)
    line += COLOURS[idx];
  line += NAMES[idx];
  if (colour)
    line += RESET;
  line += ' ';
  if (colour)
    line += DIM;
  line += target;
  line += ':';
  if (colour)
    line += RESET;
  line += ' ';
  // Field values carry peer texts (a relay's reason, a control plane's message); whatever they
  // hold, the event stays one line and writes no control to the terminal.
  append_safe_text(line, message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_safe_text(line, f.value);
  }
  line += '\n';
  return line;
}

// Only the first call installs a sink; later calls change nothing and return false. The mutex
// makes the check and the store one step when threads race.
bool install_log_sink(LogFilter filter, bool colour, int fd) {
  std::lock_guard lock(g_install_mutex);
  if (g_sink.load(std::memory_order_acquire) != nullptr)
    return false;
  // Lives for the rest of the process: events may be logged from any thread until exit.
  g_sink.store(new Sink{std::move(filter), colour, fd}, std::memory_order_release);
  return true;
}

bool log_enabled(LogLevel level, std::string_view target) noexcept {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->filter.enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->filter.enabled(level, target))
    return;
  auto line =
      format_log_line(std::chrono::system_clock::now(), level, target, message,
                      std::span<const LogField>(fields.begin(), fields.size()), sink->colour);
  write_line(sink->fd, line);
}

}  // namespace ostreld::core
