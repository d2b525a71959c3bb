// `ostreld run` stopped by SIGTERM or SIGINT in every state of its loop: the reconnect delays
// (first, later, after a relay that served a session went away), a connection and a handshake
// that hang, a live session, a workspace start in flight and the dev session. Each stop ends
// the process with status 0 within a second, and what it logs from that state on is the final
// "supervisor shut down cleanly" and nothing else: no warning for what the stop cancelled.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ostreld/testing/run_states.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostreld::testing::RunState;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines)
    out += "  " + l + "\n";
  return out;
}

using Case = std::tuple<RunState, int>;

class RunShutdown : public ::testing::TestWithParam<Case> {};

TEST_P(RunShutdown, EndsAtOnceWithStatusZeroLoggingOnlyTheFinalLine) {
  const auto [state, signo] = GetParam();
  ostreld::testing::TempDir temp("ostreld-shutdown");
  const auto dir = temp / "home";
  auto run = ostreld::testing::run_and_signal(
      {.daemon = OSTRELD_BINARY, .relay = fs::path(OSTRELD_PEERS_DIR) / "relay"}, state, signo,
      dir);
  ASSERT_TRUE(run.setup_failure.empty()) << run.setup_failure << "\n" << run.result.describe();
  ASSERT_FALSE(run.result.timed_out) << "the signal did not stop the daemon\n"
                                     << run.result.describe();
  EXPECT_EQ(run.result.exit_code, std::optional<int>(0)) << run.result.describe();
  EXPECT_LE(run.stop_time, ostreld::testing::STOP_BOUND)
      << "the stop took " << run.stop_time.count() << " ms";
  EXPECT_EQ(ostreld::testing::unexpected_shutdown_lines(state, run.tail),
            std::vector<std::string>{})
      << "logged from the state on:\n"
      << joined(run.tail);
  EXPECT_EQ(run.result.err, "");
}

INSTANTIATE_TEST_SUITE_P(StatesAndSignals, RunShutdown,
                         ::testing::Combine(::testing::ValuesIn(ostreld::testing::ALL_RUN_STATES),
                                            ::testing::Values(SIGTERM, SIGINT)),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = fmt::format(
                               "{}_{}", ostreld::testing::run_state_name(std::get<0>(info.param)),
                               std::get<1>(info.param) == SIGTERM ? "sigterm" : "sigint");
                           for (char& c : name)
                             if (c == '-')
                               c = '_';
                           return name;
                         });

}  // namespace
