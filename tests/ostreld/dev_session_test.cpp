// The in-process dev session run directly, its heartbeats counted in the audit log: the
// configured interval as the session keeps it.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostreld/audit/audit.hpp"
#include "ostreld/core/async.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/ostreld/dev_session.hpp"
#include "ostreld/sandbox/process_backend.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/huge_intervals.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Fixture parameterised by the heartbeat interval in seconds. Each test gets a fresh audit log and
// identity in its own temporary directory, runs one session, and counts heartbeat records in that
// log.
class DevSessionHeartbeats : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    // The interval is set here, before second_heartbeat_within builds the SessionContext from
    // config_. Every other config key keeps its default.
    config_.heartbeat_interval_secs = GetParam();
    // The audit log is opened at the same path that heartbeats() reads back. A failed ASSERT in
    // SetUp ends the test before any session runs.
    auto audit = audit::AuditLog::open(temp_.path() / "audit.jsonl");
    ASSERT_TRUE(audit.has_value());
    audit_.emplace(std::move(*audit));
    auto identity = core::Identity::generate();
    ASSERT_TRUE(identity.has_value());
    identity_.emplace(std::move(*identity));
  }

  // Reopens the file on each call, so it counts whatever has reached the file so far. A line
  // counts once if it contains the heartbeat action; a missing file counts as zero.
  int heartbeats() const {
    int n = 0;
    std::ifstream in(temp_.path() / "audit.jsonl");
    for (std::string line; std::getline(in, line);)
      n += line.find(R"("action":"heartbeat.send")") != std::string::npos ? 1 : 0;
    return n;
  }

  // Waits up to `bound` for the audit log to hold more than `n` heartbeats.
  asio::awaitable<bool> more_heartbeats_than(int n, std::chrono::milliseconds bound) const {
    // Polls every 5 ms. as_tuple makes a failed or cancelled wait return its error rather than
    // throw, and the error is ignored. If the count is already above n, this returns true at once,
    // even with a zero bound.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (heartbeats() <= n) {
      // The deadline is checked before each sleep, so the bound is overshot by at most one poll
      // step plus one count.
      if (std::chrono::steady_clock::now() >= deadline)
        co_return false;
      poll.expires_after(5ms);
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }

  // Runs a dev session and reports whether a second heartbeat followed the first within
  // `bound`; then ends the session with the shutdown.
  bool second_heartbeat_within(std::chrono::milliseconds bound) {
    // Stays false when the first heartbeat never shows, so both parameter suites then fail or pass
    // on the first expectation alone.
    bool second = false;
    testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto session = core::spawn(ex, run_dev_session(SessionContext{config_, *identity_, backend_,
                                                                    *audit_, shutdown_, ex}));
      // The bound of 10 s is far above any interval under test, because the first heartbeat is
      // expected right after start.
      const bool first = co_await more_heartbeats_than(0, 10s);
      EXPECT_TRUE(first) << "the first heartbeat did not come at once";
      if (first)
        second = co_await more_heartbeats_than(1, bound);
      // Shutdown is set whatever the heartbeat results were, so the session ends and join can
      // complete.
      shutdown_.set();
      auto joined = co_await session.join();
      // join yields a nested result. Both the outer and inner values must hold before **joined is
      // read.
      OSTRELD_CO_ASSERT(joined.has_value() && joined->has_value());
      EXPECT_EQ(**joined, SessionEnd::Shutdown);
    });
    return second;
  }

  // Declared first, so it is destroyed last, after audit_ has closed the log file inside it.
  ostreld::testing::TempDir temp_{"ostreld-dev-session"};
  config::Config config_;
  sandbox::ProcessBackend backend_;
  // Held in optionals because both come from fallible factories that run in SetUp.
  std::optional<audit::AuditLog> audit_;
  std::optional<core::Identity> identity_;
  core::Latch shutdown_;
};

// Separate subclasses let each suite take its own parameter values.
class DevSessionHeartbeatsReachable : public DevSessionHeartbeats {};

TEST_P(DevSessionHeartbeatsReachable, TheSecondHeartbeatComesOneIntervalLater) {
  // With a 1 s interval, a 5 s bound leaves room for a slow machine while still proving that the
  // interval is kept.
  EXPECT_TRUE(second_heartbeat_within(5s));
}

INSTANTIATE_TEST_SUITE_P(Secs, DevSessionHeartbeatsReachable, ::testing::Values(1));

class DevSessionHeartbeatsNever : public DevSessionHeartbeats {};

TEST_P(DevSessionHeartbeatsNever, NoSecondHeartbeatComes) {
  // Passes only if no second heartbeat shows within 200 ms for each value in HUGE_INTERVAL_SECS. A
  // session that replaced such an interval with a short one would fail here.
  EXPECT_FALSE(second_heartbeat_within(200ms));
}

INSTANTIATE_TEST_SUITE_P(Secs, DevSessionHeartbeatsNever,
                         ::testing::ValuesIn(ostreld::testing::HUGE_INTERVAL_SECS));

}  // namespace
}  // namespace ostreld
