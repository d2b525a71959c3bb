#include "ostreld/core/log.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ostreld::core {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

struct FilterCase {
  std::optional<std::string_view> env;
  LogLevel level;
  std::string_view target;
  bool passes;
};

class LogFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTable, DecidesLikeTheDirectiveRules) {
  const auto& c = GetParam();
  EXPECT_EQ(LogFilter::from_env_value(c.env).enabled(c.level, c.target), c.passes)
      << "env=" << (c.env ? std::string(*c.env) : "<unset>") << " target=" << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, LogFilterTable,
    ::testing::Values(
        FilterCase{std::nullopt, LogLevel::Info, "ostreld::supervisor", true},
        FilterCase{std::nullopt, LogLevel::Debug, "ostreld::supervisor", false},
        FilterCase{"", LogLevel::Error, "ostreld::supervisor", false},
        FilterCase{",", LogLevel::Error, "ostreld::supervisor", false},
        FilterCase{",,,", LogLevel::Error, "yamux", false},
        FilterCase{"debug", LogLevel::Debug, "ostreld::supervisor", true},
        FilterCase{"DEBUG", LogLevel::Debug, "yamux", true},
        FilterCase{"ostreld::supervisor=debug", LogLevel::Debug, "ostreld::supervisor", true},
        FilterCase{"ostreld::supervisor=debug", LogLevel::Error, "ostreld::update", false},
        FilterCase{"ostreld::supervisor=debug,nonsense=loud", LogLevel::Info, "yamux", true},
        FilterCase{"ostreld::supervisor=debug,nonsense=loud", LogLevel::Debug,
                   "ostreld::supervisor", false},
        FilterCase{"warn,yamux=trace", LogLevel::Trace, "yamux", true},
        FilterCase{"warn,yamux=trace", LogLevel::Info, "ostreld::supervisor", false},
        FilterCase{"trace,yamux=off", LogLevel::Error, "yamux", false},
        FilterCase{"off", LogLevel::Error, "yamux", false},
        FilterCase{"info,ostreld=error", LogLevel::Warn, "ostreld::run", false},
        FilterCase{"=info", LogLevel::Info, "yamux", true},
        FilterCase{"a b=info", LogLevel::Debug, "a b", false}));

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(LogFilter::from_env_value("warn,yamux=trace").max_level(), LogLevel::Trace);
  EXPECT_EQ(LogFilter::from_env_value("").max_level(), std::nullopt);
  EXPECT_EQ(LogFilter::from_env_value("off").max_level(), std::nullopt);
}

TEST(LogLine, PlainLineHasTheFixedLayout) {
  auto when = sys_days{std::chrono::year{2026} / 12 / 14} + 11h + 21min + 55s + 123456us;
  LogField fields[] = {{"attempt", "3"}, {"error", "connect failed: refused"}};
  EXPECT_EQ(
      format_log_line(when, LogLevel::Info, "ostreld::supervisor", "session ended", fields, false),
      "2026-12-14T11:21:55.123456Z  INFO ostreld::supervisor: session ended attempt=3 "
      "error=connect failed: refused\n");
  EXPECT_EQ(format_log_line(when, LogLevel::Trace, "yamux", "x", {}, false),
            "2026-12-14T11:21:55.123456Z TRACE yamux: x\n");
  EXPECT_EQ(format_log_line(std::nullopt, LogLevel::Error, "t", "m", {}, false),
            "<unknown time> ERROR t: m\n");
}

TEST(LogLine, FieldValuesFromAPeerStayOnOneLineWithoutControls) {
  auto when = sys_days{std::chrono::year{2026} / 12 / 14} + 11h + 21min + 55s + 123456us;
  LogField fields[] = {
      {"error", "handshake rejected: no\n2026-12-14T11:21:56.000000Z  INFO forged\x1b[31m"},
      {"org", std::string("a\0b\r\x7f\xc2\x9b\x9b\tc", 10)},
      // A line separator some viewers break at, and a right-to-left override.
      {"workspace", "Z\u00fcrich\u2028forged \u202etxt.exe"}};
  EXPECT_EQ(format_log_line(when, LogLevel::Warn, "ostreld::supervisor",
                            "relay session handshake failed", fields, false),
            "2026-12-14T11:21:55.123456Z  WARN ostreld::supervisor: relay session handshake "
            "failed error=handshake rejected: no\\u{a}2026-12-14T11:21:56.000000Z  INFO "
            "forged\\u{1b}[31m org=a\\u{0}b\\u{d}\\u{7f}\\u{9b}\ufffd\tc "
            "workspace=Z\u00fcrich\\u{2028}forged \\u{202e}txt.exe\n");
}

TEST(LogLine, ColourDimsStampAndTargetAndColoursTheLevel) {
  auto when = sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s + 6us;
  EXPECT_EQ(
      format_log_line(when, LogLevel::Warn, "yamux", "m", {}, true),
      "\x1b[2m2026-01-02T03:04:05.000006Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2myamux:\x1b[0m m\n");
}

}  // namespace
}  // namespace ostreld::core
