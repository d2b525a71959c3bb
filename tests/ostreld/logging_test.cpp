/*
 * Tests how logging is set up. Raw values of the filter variable and NO_COLOR are turned into a
 * level filter and a colour switch, and init_logging installs one process-wide pipeline. Since
 * installing happens once per process, each init_logging case runs in a death-test child. The
 * child sets its environment, points standard output at standard error, logs fixed events and
 * exits with code 0. The parent then matches the captured standard error against exact formats,
 * filtering, a second install that changes nothing, and lines that stay whole under eight threads.
 */
#include "ostreld/ostreld/logging_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace ostreld {
namespace {

// `raw` is the variable's bytes, with nullopt meaning unset. `level` and `target` describe the
// event probed, and `passes` is the expected enabled() result.
struct FilterEnvCase {
  std::optional<std::string> raw;
  core::LogLevel level;
  std::string target;
  bool passes;
};

class LogFilterEnvTable : public ::testing::TestWithParam<FilterEnvCase> {};

TEST_P(LogFilterEnvTable, RawEnvironmentBytesToFilter) {
  const auto& c = GetParam();
  EXPECT_EQ(log_filter_from_env(c.raw).enabled(c.level, c.target), c.passes)
      << (c.raw ? *c.raw : "<unset>") << " " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Values, LogFilterEnvTable,
    ::testing::Values(
        FilterEnvCase{std::nullopt, core::LogLevel::Info, "ostreld::supervisor", true},
        FilterEnvCase{std::nullopt, core::LogLevel::Debug, "ostreld::supervisor", false},
        // Not UTF-8 counts as unset, even when the bytes would otherwise say "off".
        FilterEnvCase{"off\xff", core::LogLevel::Info, "ostreld::supervisor", true},
        FilterEnvCase{"debug\xc3", core::LogLevel::Debug, "ostreld::supervisor", false},
        FilterEnvCase{"", core::LogLevel::Error, "ostreld::supervisor", false},
        FilterEnvCase{",", core::LogLevel::Error, "ostreld::supervisor", false},
        FilterEnvCase{"debug", core::LogLevel::Debug, "ostreld::supervisor", true},
        FilterEnvCase{"ostreld::supervisor=debug", core::LogLevel::Debug, "ostreld::supervisor",
                      true},
        FilterEnvCase{"ostreld::supervisor=debug", core::LogLevel::Error, "ostreld::update", false},
        FilterEnvCase{"ostreld::supervisor=debug,what=ever=x", core::LogLevel::Info,
                      "ostreld::update", true}));

// Colour is off for any non-empty NO_COLOR, "0" included. An empty value or non-UTF-8 bytes leave
// it on.
TEST(LogColour, OnUnlessNoColorHoldsAValue) {
  EXPECT_TRUE(log_colour_from_env(std::nullopt));
  EXPECT_TRUE(log_colour_from_env(std::string()));
  EXPECT_TRUE(log_colour_from_env(std::string("\xff")));
  EXPECT_FALSE(log_colour_from_env(std::string("1")));
  EXPECT_FALSE(log_colour_from_env(std::string("0")));
}

// `init_logging` installs a process-wide pipeline once, so each case runs in a death-test child
// of its own; the child points standard output at standard error, which the test can see.
class InitLogging : public ::testing::Test {
 protected:
  // With the threadsafe style, each death-test child re-runs the test binary instead of forking a
  // process that may already hold threads.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The variables must be set before init_logging, which reads them when it installs. A nullptr
// unsets a variable rather than leaving the parent's value.
void log_with_env(const char* filter, const char* no_color) {
  if (filter != nullptr)
    ::setenv(LOG_FILTER_VAR, filter, 1);
  else
    ::unsetenv(LOG_FILTER_VAR);
  if (no_color != nullptr)
    ::setenv("NO_COLOR", no_color, 1);
  else
    ::unsetenv("NO_COLOR");
  ::dup2(2, 1);
  init_logging();
  // When enabled, the field shows after the message as n=1.
  OSTRELD_DEBUG("ostreld::supervisor", "debug event", core::LogField{"n", "1"});
  OSTRELD_INFO("ostreld::supervisor", "info event");
  OSTRELD_INFO("ostreld::update", "other target");
  std::_Exit(0);
}

TEST_F(InitLogging, DefaultsToInfoWithColour) {
  EXPECT_EXIT(
      log_with_env(nullptr, ""), ::testing::ExitedWithCode(0),
      ::testing::AllOf(
          ::testing::ContainsRegex(
              "\x1b\\[2m[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z\x1b\\[0m "
              "\x1b\\[32m INFO\x1b\\[0m \x1b\\[2mostreld::supervisor:\x1b\\[0m info event\n"),
          ::testing::Not(::testing::HasSubstr("debug event"))));
}

TEST_F(InitLogging, FilterAndNoColorFromTheEnvironment) {
  EXPECT_EXIT(
      log_with_env("ostreld::supervisor=debug", "1"), ::testing::ExitedWithCode(0),
      ::testing::AllOf(
          ::testing::ContainsRegex("^[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}Z DEBUG ostreld::supervisor: "
                                   "debug event n=1\n"),
          ::testing::ContainsRegex("Z  INFO ostreld::supervisor: info event\n"),
          ::testing::Not(::testing::HasSubstr("other target")),
          ::testing::Not(::testing::HasSubstr("\x1b"))));
}

TEST_F(InitLogging, EmptyFilterLogsNothing) {
  // The whole captured output must be empty.
  EXPECT_EXIT(log_with_env("", "1"), ::testing::ExitedWithCode(0), ::testing::Eq(""));
}

void install_twice() {
  ::dup2(2, 1);
  ::setenv(LOG_FILTER_VAR, "error", 1);
  ::setenv("NO_COLOR", "1", 1);
  init_logging();
  ::setenv(LOG_FILTER_VAR, "trace", 1);
  init_logging();
  OSTRELD_INFO("ostreld::supervisor", "after the second call");
  OSTRELD_ERROR("ostreld::supervisor", "error event");
  std::_Exit(0);
}

TEST_F(InitLogging, SecondCallChangesNothing) {
  EXPECT_EXIT(install_twice(), ::testing::ExitedWithCode(0),
              ::testing::AllOf(::testing::HasSubstr("ERROR ostreld::supervisor: error event\n"),
                               ::testing::Not(::testing::HasSubstr("after the second call"))));
}

// 8 × 300 = 2400 lines must appear in all.
constexpr int THREADS = 8;
constexpr int LINES_PER_THREAD = 300;

void log_concurrently() {
  ::dup2(2, 1);
  ::setenv(LOG_FILTER_VAR, "info", 1);
  ::setenv("NO_COLOR", "1", 1);
  init_logging();
  std::vector<std::thread> threads;
  // Shared by reference. It is only read, and the threads are joined before it goes out of scope.
  std::string payload(300, 'x');
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < LINES_PER_THREAD; ++i) {
        OSTRELD_INFO("ostreld::load", "event", core::LogField{"thread", std::to_string(t)},
                     core::LogField{"i", std::to_string(i)}, core::LogField{"pad", payload});
      }
    });
  }
  for (auto& th : threads)
    th.join();
  std::_Exit(0);
}

// Every line of the output is one whole event: no line is cut or merged with another.
bool all_lines_whole(const std::string& text) {
  // Each line must match whole, via regex_match. One digit for thread suffices because THREADS is
  // 8.
  static const std::regex line(
      "[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}Z  INFO ostreld::load: event thread=[0-9] i=[0-9]+ "
      "pad=x{300}");
  std::size_t start = 0, count = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // Text after the last newline means a cut line.
    if (nl == std::string::npos)
      return false;
    if (!std::regex_match(text.begin() + static_cast<std::ptrdiff_t>(start),
                          text.begin() + static_cast<std::ptrdiff_t>(nl), line))
      return false;
    ++count;
    start = nl + 1;
  }
  // A line lost without a trace would still fail here, because the count must reach 2400.
  return count == THREADS * LINES_PER_THREAD;
}

TEST_F(InitLogging, ConcurrentEventsNeverInterleave) {
  EXPECT_EXIT(log_concurrently(), ::testing::ExitedWithCode(0), ::testing::Truly(all_lines_whole));
}

}  // namespace
}  // namespace ostreld
