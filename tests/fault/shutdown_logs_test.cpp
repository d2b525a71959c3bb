// Many stops of `ostreld run` in each state of its loop, SIGTERM and SIGINT in turn, the log
// from the state on compared every time. A stop races the session's own shutdown branch against
// the run loop's, and a cancelled read, write, accept or handshake against the end it was
// waiting for: whichever way each race goes, nothing that was cancelled on purpose may show as a
// failure, and the stop stays prompt.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "ostreld/testing/run_states.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostreld::testing::RunState;

class RepeatedShutdown : public ::testing::TestWithParam<RunState> {};

TEST_P(RepeatedShutdown, NeverLogsAFailureForWhatTheStopCancelled) {
  const RunState state = GetParam();
  const int runs = state == RunState::LaterBackoff ? ostreld::testing::REPEATED_SLOW_STOP_RUNS
                                                   : ostreld::testing::REPEATED_STOP_RUNS;
  std::chrono::milliseconds slowest{0};
  ostreld::testing::TempDir temp("ostreld-stops");
  for (int i = 0; i < 2 * runs; ++i) {
    const int signo = i % 2 == 0 ? SIGTERM : SIGINT;
    SCOPED_TRACE(fmt::format("{} run {} ({})", ostreld::testing::run_state_name(state), i,
                             signo == SIGTERM ? "SIGTERM" : "SIGINT"));
    const auto dir = temp / fmt::format("run-{}", i);
    auto run = ostreld::testing::run_and_signal(
        {.daemon = OSTRELD_BINARY, .relay = fs::path(OSTRELD_PEERS_DIR) / "relay"}, state, signo,
        dir, 20s);
    ASSERT_TRUE(run.setup_failure.empty()) << run.setup_failure << "\n" << run.result.describe();
    ASSERT_FALSE(run.result.timed_out) << run.result.describe();
    ASSERT_EQ(run.result.exit_code, std::optional<int>(0)) << run.result.describe();
    auto unexpected = ostreld::testing::unexpected_shutdown_lines(state, run.tail);
    ASSERT_TRUE(unexpected.empty())
        << "unexpected:\n  " << fmt::format("{}", fmt::join(unexpected, "\n  ")) << "\n"
        << run.result.describe();
    ASSERT_EQ(run.result.err, "");
    slowest = std::max(slowest, run.stop_time);
  }
  std::cout << fmt::format("{}: {} stops, slowest {} ms\n", ostreld::testing::run_state_name(state),
                           2 * runs, slowest.count());
}

INSTANTIATE_TEST_SUITE_P(States, RepeatedShutdown,
                         ::testing::ValuesIn(ostreld::testing::ALL_RUN_STATES),
                         [](const ::testing::TestParamInfo<RunState>& info) {
                           std::string name(ostreld::testing::run_state_name(info.param));
                           for (char& c : name)
                             if (c == '-')
                               c = '_';
                           return name;
                         });

}  // namespace
