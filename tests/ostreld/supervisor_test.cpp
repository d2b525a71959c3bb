/*
 * Checks the supervisor's building blocks. It covers the doubling backoff capped at 30 seconds,
 * and run_session_loop driven by scripted session and sleep steps, so no real time passes. It
 * checks the loop's reaction to a shutdown latch raised at each point, and the loop's log lines,
 * read back from a death-test child. Further tests cover the order of run_supervisor's start-up
 * failures, the dev relay registry and reader over an in-process mock connection, the dev relay
 * and auto-update decisions, PidLock, and ShutdownSignal. Asynchronous tests run on a fresh
 * io_context under a time limit, so a hang fails the test rather than blocking the run.
 */
#include "ostreld/ostreld/supervisor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "ostreld/core/identity.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/ostreld/dev_session.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/temp_dir.hpp"
#include "ostreld/tunnel/frame_io.hpp"
#include "ostreld/tunnel/mock_relay.hpp"

namespace ostreld {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::DaemonError;
using testing::read_file;
using testing::write_file;

// Runs `body` with the shared runner on a fresh io_context and returns its result; a time-out
// fails the test and ends the process (the pending work refers to the test's locals).
template <typename T>
T run_bounded(std::function<asio::awaitable<T>()> body, std::chrono::seconds limit = 10s) {
  // Each call gets its own io_context, so no work from an earlier test can leak into this one.
  asio::io_context io;
  auto result = testing::run(io, body(), limit);
  // Aborts on time-out instead of returning: coroutines still pending would refer to locals of the
  // calling test once it unwound.
  if (!result)
    std::abort();
  // In the void case there is nothing to return, so the result is only checked, not unwrapped.
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

class TempDir : public ::testing::Test {
 protected:
  // The temporary directory must exist before any test body uses dir_.
  void SetUp() override { ASSERT_TRUE(temp_.ok()); }
  ostreld::testing::TempDir temp_{"ostreld-supervisor"};
  std::filesystem::path dir_ = temp_.path();
};

// ---- Backoff ---------------------------------------------------------------------------------

struct BackoffCase {
  Backoff from;
  Backoff to;
};

class BackoffTable : public ::testing::TestWithParam<BackoffCase> {};

// doubled() adds nanoseconds with a carry into seconds and caps the result at 30s. For example,
// {14s, 999999999ns} doubles to 28s plus 1999999998ns, which carries to {29s, 999999998ns}. {15s,
// 1ns} becomes 30s plus 2ns, just over the cap, and so gives {30, 0}.
TEST_P(BackoffTable, DoublesWithCarryAndCapsAtThirtySeconds) {
  const auto& c = GetParam();
  Backoff got = c.from.doubled();
  EXPECT_EQ(got, c.to) << c.from.secs << "s " << c.from.nanos << "ns -> " << got.secs << "s "
                       << got.nanos << "ns";
}

// Each case doubles `from` once and expects `to`. The two huge cases would wrap if doubled
// naively, and must still saturate at the cap.
INSTANTIATE_TEST_SUITE_P(Delays, BackoffTable,
                         ::testing::Values(BackoffCase{{1, 0}, {2, 0}},
                                           BackoffCase{{8, 0}, {16, 0}},
                                           BackoffCase{{16, 0}, {30, 0}},
                                           BackoffCase{{15, 0}, {30, 0}},
                                           BackoffCase{{30, 0}, {30, 0}},
                                           // Nanoseconds carry into the seconds.
                                           BackoffCase{{0, 600'000'000}, {1, 200'000'000}},
                                           BackoffCase{{14, 999'999'999}, {29, 999'999'998}},
                                           // Just over the cap after the carry.
                                           BackoffCase{{15, 1}, {30, 0}},
                                           // Huge values must not overflow into something small.
                                           BackoffCase{{UINT64_MAX, 999'999'999}, {30, 0}},
                                           BackoffCase{{UINT64_MAX / 2 + 1, 0}, {30, 0}}));

// Nine steps from the initial delay: 1, 2, 4, 8, 16, then 32 capped to 30, which stays 30.
// Nanoseconds stay 0 throughout. duration() combines both fields, as {2, 500} shows.
TEST(Backoff, SequenceFromTheStartIsOneTwoFourEightSixteenThenThirty) {
  std::vector<std::uint64_t> secs;
  Backoff b = Backoff::initial();
  for (int i = 0; i < 9; ++i) {
    secs.push_back(b.secs);
    EXPECT_EQ(b.nanos, 0u);
    b = b.doubled();
  }
  EXPECT_EQ(secs, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30, 30, 30}));
  EXPECT_EQ(Backoff::initial().duration(), 1s);
  EXPECT_EQ((Backoff{2, 500}).duration(), 2s + 500ns);
}

// ---- Session loop ----------------------------------------------------------------------------

// A scripted run: each pass takes the next outcome; the sleeps are recorded, not waited out.
struct ScriptedLoop {
  // Consumed from the front, one outcome per session pass.
  std::deque<SessionResult> outcomes;
  // Every delay the loop asked for, in order; nothing actually waits.
  std::vector<std::chrono::nanoseconds> sleeps;
  int sessions = 0;
  // Never raised in these scripted runs: the loop ends on a SessionEnd::Shutdown outcome instead.
  core::Latch shutdown;

  // Both lambdas capture this, so the ScriptedLoop must outlive the loop run that uses them.
  SessionLoopSteps steps() {
    return SessionLoopSteps{
        .session = [this]() -> asio::awaitable<SessionResult> {
          ++sessions;
          // A pass beyond the script fails the test and returns Shutdown so that the loop still
          // ends.
          if (outcomes.empty()) {
            ADD_FAILURE() << "more passes than scripted";
            co_return SessionEnd::Shutdown;
          }
          SessionResult r = std::move(outcomes.front());
          outcomes.pop_front();
          co_return r;
        },
        .sleep = [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
          sleeps.push_back(d);
          co_return;
        },
    };
  }
};

// Waits (bounded) on a timer far beyond the test's bound; reports whether it was cancelled.
asio::awaitable<void> wait_long(bool* cancelled) {
  // One hour is far past the 10-second bound, so this wait ends in time only if the loop cancels
  // it.
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  // as_tuple delivers cancellation as an error code instead of an exception, so the flag can
  // record it.
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  *cancelled = ec == asio::error::operation_aborted;
}

// Eight passes give seven sleeps, one after each outcome that is not Shutdown. Errors and
// tunnel-downs both double the delay: 1, 2, 4, 8, 16, 30, 30. The final Shutdown outcome ends the
// loop without a sleep.
TEST(SessionLoop, FailingSessionsBackOffOneTwoFourEightSixteenThenThirty) {
  ScriptedLoop loop;
  for (int i = 0; i < 3; ++i)
    loop.outcomes.push_back(std::unexpected(DaemonError::other("relay session not built yet")));
  // A session that ended well in between does not reset the delay.
  loop.outcomes.push_back(SessionEnd::TunnelDown);
  loop.outcomes.push_back(SessionEnd::TunnelDown);
  loop.outcomes.push_back(std::unexpected(DaemonError::other("boom")));
  loop.outcomes.push_back(SessionEnd::TunnelDown);
  loop.outcomes.push_back(SessionEnd::Shutdown);

  run_bounded<void>([&] { return run_session_loop(loop.steps(), loop.shutdown); });

  std::vector<std::chrono::nanoseconds> want{1s, 2s, 4s, 8s, 16s, 30s, 30s};
  EXPECT_EQ(loop.sleeps, want);
  EXPECT_EQ(loop.sessions, 8);
  EXPECT_TRUE(loop.outcomes.empty());
}

// Where the shutdown is raised, as seen by the loop.
enum class RaisedIn { Session, Sleep, BetweenTwoPasses, BeforeTheLoop };

struct ShutdownCase {
  RaisedIn where;
  std::string_view name;
  // What the loop did: sessions started, sleeps started, and whether the wait of the moment
  // (session or sleep) was cancelled.
  int sessions;
  int sleeps;
  bool wait_cancelled;
};

class SessionLoopShutdown : public ::testing::TestWithParam<ShutdownCase> {};

// Before the loop, nothing runs. During the first session, the session's wait is cancelled and no
// sleep follows. As a session ends, the loop stops without sleeping and nothing was waiting.
// During the second sleep, two sessions and two sleeps ran and that sleep's wait is cancelled.
TEST_P(SessionLoopShutdown, EndsTheLoopAtOnceWhereverItComes) {
  const ShutdownCase& c = GetParam();
  core::Latch shutdown;
  int sessions = 0;
  int sleeps = 0;
  bool cancelled = false;
  if (c.where == RaisedIn::BeforeTheLoop)
    shutdown.set();
  SessionLoopSteps steps{
      .session = [&]() -> asio::awaitable<SessionResult> {
        ++sessions;
        if (c.where == RaisedIn::Session && sessions == 1) {
          auto ex = co_await asio::this_coro::executor;
          // Posted rather than set directly, so the latch rises only after this session has
          // started its long wait.
          asio::post(ex, [&] { shutdown.set(); });
          co_await wait_long(&cancelled);
          // What a cancelled session reports is dropped.
          co_return std::unexpected(DaemonError::other("cancelled session"));
        }
        if (c.where == RaisedIn::BetweenTwoPasses) {
          // Raised as the session ends, before the loop could start its sleep.
          shutdown.set();
        }
        co_return SessionEnd::TunnelDown;
      },
      .sleep = [&](std::chrono::nanoseconds) -> asio::awaitable<void> {
        ++sleeps;
        // In the sleep case the first delay passes at once and the shutdown comes in a later
        // one; any other sleep would outlast the test's bound unless the shutdown ends it.
        if (c.where == RaisedIn::Sleep && sleeps == 1)
          co_return;
        if (c.where == RaisedIn::Sleep)
          asio::post(co_await asio::this_coro::executor, [&] { shutdown.set(); });
        co_await wait_long(&cancelled);
      },
  };
  // steps is moved in, but its lambdas capture the locals above by reference, and those outlive
  // the bounded run.
  run_bounded<void>([&] { return run_session_loop(std::move(steps), shutdown); });
  EXPECT_EQ(sessions, c.sessions) << c.name;
  EXPECT_EQ(sleeps, c.sleeps) << c.name;
  EXPECT_EQ(cancelled, c.wait_cancelled) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Places, SessionLoopShutdown,
    ::testing::Values(ShutdownCase{RaisedIn::Session, "during a session", 1, 0, true},
                      ShutdownCase{RaisedIn::Sleep, "during a later sleep", 2, 2, true},
                      ShutdownCase{RaisedIn::BetweenTwoPasses, "between two passes", 1, 0, false},
                      ShutdownCase{RaisedIn::BeforeTheLoop, "before the loop", 0, 0, false}));

// The loop's own log lines, read back from a child process that installed a sink on stderr:
// the logged backoff_secs must follow the delays, and errors show their display text.
TEST(SessionLoopDeathTest, LogsBackoffSecsForEveryFailedPass) {
  // The threadsafe style re-runs the test binary for the child, so body() starts in a fresh
  // process instead of a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    // The sink writes to stderr, which EXPECT_EXIT matches against the regex below.
    core::install_log_sink(core::LogFilter::from_env_value("info"), false, 2);
    ScriptedLoop loop;
    for (int i = 0; i < 6; ++i)
      loop.outcomes.push_back(std::unexpected(DaemonError::other("relay session not built yet")));
    loop.outcomes.push_back(SessionEnd::TunnelDown);
    loop.outcomes.push_back(SessionEnd::Shutdown);
    asio::io_context io;
    const bool done =
        testing::run_task(io, 1, run_session_loop(loop.steps(), loop.shutdown), 10s).has_value();
    // _Exit skips destructors and exit handlers. The child exits 0 only if the loop finished, and
    // 3 if the bounded run timed out.
    std::_Exit(done ? 0 : 3);
  };
  std::string line =
      "ERROR ostreld::supervisor: session error; retrying error=relay session not "
      "built yet backoff_secs=";
  // Six failures log their backoff as 1, 2, 4, 8, 16 and 30. The tunnel-down pass then warns with
  // 30, and the final Shutdown outcome logs nothing.
  std::string want = line + "1\n.*" + line + "2\n.*" + line + "4\n.*" + line + "8\n.*" + line +
                     "16\n.*" + line + "30\n.*" +
                     " WARN ostreld::supervisor: tunnel down; reconnecting backoff_secs=30\n";
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), want);
}

// What a session reports once the shutdown is raised is not logged: here a session that fails
// as the shutdown comes (its wait cancelled, say) ends the loop without "session error" or
// "tunnel down", and without a sleep.
TEST(SessionLoopDeathTest, LogsNothingForASessionThatEndsWithTheShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second session raises the latch and then returns either an error or TunnelDown. Neither
  // result may be logged, and no second sleep may start.
  auto body = [](bool failing) {
    core::install_log_sink(core::LogFilter::from_env_value("info"), false, 2);
    core::Latch shutdown;
    int sessions = 0;
    int sleeps = 0;
    SessionLoopSteps steps{
        .session = [&]() -> asio::awaitable<SessionResult> {
          if (++sessions == 1)
            co_return std::unexpected(DaemonError::other("boom"));
          shutdown.set();
          if (failing)
            co_return std::unexpected(DaemonError::other("operation canceled"));
          co_return SessionEnd::TunnelDown;
        },
        .sleep = [&](std::chrono::nanoseconds) -> asio::awaitable<void> {
          ++sleeps;
          co_return;
        },
    };
    asio::io_context io;
    const bool done =
        testing::run_task(io, 1, run_session_loop(std::move(steps), shutdown), 10s).has_value();
    // Exits 0 only if exactly two sessions and one sleep ran, so a loop that kept going after the
    // latch fails here too.
    std::_Exit(done && sessions == 2 && sleeps == 1 ? 0 : 3);
  };
  // The first failure is logged; nothing follows it.
  const std::string want =
      "ERROR ostreld::supervisor: session error; retrying error=boom backoff_secs=1\n$";
  EXPECT_EXIT(body(true), ::testing::ExitedWithCode(0), want);
  EXPECT_EXIT(body(false), ::testing::ExitedWithCode(0), want);
}

// ---- Start-up --------------------------------------------------------------------------------

class StartUp : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // By default the audit log sits inside the data directory, which start-up creates.
    write_config(dir_ / "data" / "audit.jsonl");
  }

  // Uses the mock relay scheme with auto-update off and a 1 MiB memory limit. Only the audit log
  // path varies between tests.
  void write_config(const std::filesystem::path& audit) {
    ASSERT_TRUE(write_file(
        dir_ / "config.toml",
        fmt::format("mode = \"userspace\"\nrelay_url = \"mock://dev\"\nauto_update = false\n"
                    "data_dir = \"{}\"\nidentity_path = \"{}\"\naudit_log_path = \"{}\"\n"
                    "max_workspaces = 2\nper_ws_cpus = 1\nper_ws_mem_bytes = 1048576\n",
                    (dir_ / "data").string(), (dir_ / "identity.pem").string(), audit.string())));
  }

  // The lambda captures args by reference, which holds because run_bounded finishes before this
  // function returns.
  std::expected<void, DaemonError> run(RunArgs args = {}) {
    return run_bounded<std::expected<void, DaemonError>>(
        [&]() -> asio::awaitable<std::expected<void, DaemonError>> {
          auto ex = co_await asio::this_coro::executor;
          co_return co_await run_supervisor(dir_ / "config.toml", args, ex);
        });
  }

  // Whether the pid file's lock is free now (taken and released again at once).
  bool lock_is_free() { return PidLock::acquire(dir_ / "data" / "ostreld.pid").has_value(); }
};

// The failure comes after the pid lock was taken and this process's pid written into the file. The
// lock is released again on the way out.
TEST_F(StartUp, MissingAuditDirectoryFailsAfterTheLockAndReleasesIt) {
  write_config(dir_ / "missing" / "audit.jsonl");
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "open audit log: io error: No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir_ / "data" / "ostreld.pid"), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(lock_is_free());
}

// The key file is refused on its mode before its content is read, after the lock was taken. The
// lock is still released.
TEST_F(StartUp, KeyFileOpenToOthersFailsAndReleasesTheLock) {
  ASSERT_TRUE(write_file(dir_ / "identity.pem", "not even pem", 0644));
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "load identity: key file permissions too open (want 0600): 644");
  EXPECT_TRUE(lock_is_free());
}

// The lock is held by this same process; as the PidLock tests show, a second open conflicts
// anyway.
TEST_F(StartUp, LockHeldElsewhereIsAlreadyRunning) {
  auto held = PidLock::acquire(dir_ / "data" / "ostreld.pid");
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->write_pid());
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DaemonError::Kind::AlreadyRunning);
}

// The override is validated before anything touches the disk, so the data directory is never
// created.
TEST_F(StartUp, AnInvalidOverrideIsRefusedBeforeTheDataDirectoryIsMade) {
  auto result = run(RunArgs{.relay_url = "http://relay", .dev = false});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "config error: relay_url must be ws://, wss://, or mock://, got http://relay");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

// A missing config gives the Config error from loading unchanged, and the dev flag makes no
// difference to that.
TEST_F(StartUp, ALoadFailureIsReturnedUnchanged) {
  std::filesystem::remove(dir_ / "config.toml");
  auto result = run(RunArgs{.relay_url = std::nullopt, .dev = true});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DaemonError::Kind::Config);
  EXPECT_TRUE(result.error().to_string().starts_with("config error: read "))
      << result.error().to_string();
}

// ---- Dev relay registry and reader -----------------------------------------------------------

RegistryRow row_for(const core::DaemonId& daemon) {
  // A fixed row in kernel mode labelled dev-local. Later checks prove that a heartbeat changes
  // only the timestamp and status fields.
  return RegistryRow{.org = "unenrolled",
                     .fingerprint = std::string(64, 'a'),
                     .label = "dev-local",
                     .version = "0.1.0",
                     .status = {},
                     .daemon = daemon,
                     .last_heartbeat_ts = 0,
                     .mode = core::Mode::Kernel,
                     .tier = core::Tier::Process};
}

// Uses the same org text as row_for. Dereferencing the parse result relies on that text being a
// valid org id.
wsproto::Heartbeat heartbeat_of(const core::DaemonId& daemon, std::int64_t ts,
                                wsproto::DaemonStatus status) {
  return wsproto::Heartbeat{.daemon = daemon,
                            .org = *core::OrgId::parse("unenrolled"),
                            .status = std::move(status),
                            .tier = core::Tier::Process,
                            .version = "0.1.0",
                            .ts = ts,
                            .metrics = {}};
}

// A heartbeat from the row's own daemon updates its timestamp and status. A heartbeat from another
// daemon is refused with NoRegistryRow and leaves every field as it was.
TEST(DevRelayRegistry, RecordsOnlyTheRowsOwnDaemon) {
  auto daemon = core::DaemonId::new_random();
  DevRelayRegistry registry(row_for(daemon));
  ASSERT_TRUE(record_dev_heartbeat(
      registry, heartbeat_of(daemon, 77, {wsproto::DaemonStatus::State::Online, {}})));
  EXPECT_EQ(registry.row()->last_heartbeat_ts, 77);
  EXPECT_EQ(registry.row()->status.state, wsproto::DaemonStatus::State::Online);

  auto stranger = core::DaemonId::new_random();
  auto refused = record_dev_heartbeat(registry, heartbeat_of(stranger, 99, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RegistryError::Kind::NoRegistryRow);
  EXPECT_EQ(refused.error().to_string(), "no registry row for daemon " + stranger.to_string());
  EXPECT_EQ(registry.row()->last_heartbeat_ts, 77) << "the row changed";
  // Nothing else of the row is touched.
  EXPECT_EQ(registry.row()->label, "dev-local");
  EXPECT_EQ(registry.row()->mode, core::Mode::Kernel);
}

// Each RegistryError factory renders its fixed message with the given values spliced in.
TEST(DevRelayRegistry, ErrorTexts) {
  auto ws = core::Uuid::parse("e7b1c9a0-3d4f-4a5b-9c8d-7e6f5a4b3c2d").value();
  EXPECT_EQ(RegistryError::field_length("pubkey", 32, 31).to_string(),
            "field `pubkey` wrong length: want 32 bytes, got 31");
  EXPECT_EQ(RegistryError::no_org_mapping(ws).to_string(),
            "no org mapping for workspace e7b1c9a0-3d4f-4a5b-9c8d-7e6f5a4b3c2d");
  EXPECT_EQ(RegistryError::cross_org("a", "b").to_string(),
            "cross-org refused: daemon org a != workspace org b");
  EXPECT_EQ(RegistryError::backend("down").to_string(), "registry backend error: down");
}

// What the daemon side writes on the control stream, then FIN.
asio::awaitable<bool> write_control(tunnel::MuxStream& stream, std::vector<wsproto::Frame> frames) {
  // Writes the frames in order and stops at the first one that fails.
  for (const auto& f : frames) {
    if (!co_await tunnel::write_frame(stream, f))
      co_return false;
  }
  // Shutting down the write side sends FIN, which is what ends the reader under test.
  auto [ec] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// The mock relay is built from the identity's public key, a fixed 32-byte value and a random
// daemon id. The in-process connection then gives the test both ends of the control stream.
asio::awaitable<std::expected<tunnel::InProcessConnection, tunnel::TunnelError>> connect_with(
    const core::Identity& id) {
  tunnel::MockRelay relay{id.public_key(), std::vector<std::uint8_t>(32, 5),
                          core::DaemonId::new_random()};
  co_return co_await tunnel::connect_in_process(std::move(relay), id);
}

TEST(DevRelayReader, RecordsHeartbeatsSkipsTheRestAndEndsWithTheStream) {
  asio::io_context io;
  // A fixed seed gives the same identity on every run.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  auto id = core::Identity::from_seed(seed).value();
  auto connecting = asio::co_spawn(io, connect_with(id), asio::use_future);
  auto conn = testing::get_bounded(io, connecting);
  ASSERT_TRUE(conn) << conn.error().to_string();

  auto daemon = core::DaemonId::new_random();
  auto registry = std::make_shared<DevRelayRegistry>(row_for(daemon));
  // The reader is spawned before any frames are written, so it is already reading when they
  // arrive.
  auto reader = asio::co_spawn(
      io, dev_relay_reader(std::move(conn->relay_stream), registry, daemon), asio::use_future);

  // Builds an Event frame whose payload is the given text, decodable or not.
  auto event = [](std::string payload) {
    return wsproto::Frame{{0, wsproto::FrameKind::Event}, {payload.begin(), payload.end()}};
  };
  auto hb = [&](const core::DaemonId& d, std::int64_t ts, wsproto::DaemonStatus st) {
    return *wsproto::ControlMessage{heartbeat_of(d, ts, std::move(st))}.to_frame();
  };
  // Only the first frame may change the row. The rest must each be skipped without ending the
  // reader.
  std::vector<wsproto::Frame> frames{
      hb(daemon, 1234, wsproto::DaemonStatus::degraded("disk")),
      // Another daemon's heartbeat leaves the row as it is.
      hb(core::DaemonId::new_random(), 9999, {wsproto::DaemonStatus::State::Offline, {}}),
      // Not an event, not decodable, not a heartbeat: each is only logged.
      wsproto::Frame{{7, wsproto::FrameKind::Data}, {1, 2, 3}},
      event("{not json"),
      *wsproto::ControlMessage{wsproto::ControlMessage::Ping{5}}.to_frame(),
  };
  auto writing = asio::co_spawn(io, write_control(conn->daemon_stream, frames), asio::use_future);
  EXPECT_TRUE(testing::get_bounded(io, writing));
  // Returns only once the reader has stopped at the end of the stream.
  testing::get_bounded(io, reader);  // ends at the stream's end

  auto row = registry->row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->last_heartbeat_ts, 1234);
  // The stranger's Offline heartbeat came later but did not overwrite this.
  EXPECT_EQ(row->status, wsproto::DaemonStatus::degraded("disk"));
  EXPECT_EQ(row->daemon, daemon);

  // Closes the connection and drains leftover work, so nothing pending outlives the io_context.
  conn.value().close();
  io.restart();
  io.run_for(5s);
}

// ---- Decisions -------------------------------------------------------------------------------

struct DevCase {
  bool dev;
  std::string relay_url;
  bool auto_update;
  bool dev_relay;
  AutoUpdateDecision decision;
};

class DevRelayChoice : public ::testing::TestWithParam<DevCase> {};

TEST_P(DevRelayChoice, DevFlagOrMockSchemeSelectsTheInProcessRelay) {
  const auto& c = GetParam();
  config::Config config;
  config.dev = c.dev;
  config.relay_url = c.relay_url;
  config.auto_update = c.auto_update;
  EXPECT_EQ(uses_dev_relay(config), c.dev_relay) << c.relay_url;
  EXPECT_EQ(decide_auto_update(config), c.decision) << c.relay_url;
}

INSTANTIATE_TEST_SUITE_P(
    Configs, DevRelayChoice,
    ::testing::Values(
        DevCase{false, "wss://relay.example", true, false, AutoUpdateDecision::Enabled},
        DevCase{true, "wss://relay.example", true, true, AutoUpdateDecision::SkippedDev},
        DevCase{false, "mock://", true, true, AutoUpdateDecision::SkippedDev},
        DevCase{false, "mock://dev", true, true, AutoUpdateDecision::SkippedDev},
        DevCase{false, "MOCK://dev", true, false, AutoUpdateDecision::Enabled},
        DevCase{false, "mock:/", true, false, AutoUpdateDecision::Enabled},
        DevCase{false, " mock://", true, false, AutoUpdateDecision::Enabled},
        // auto_update false is tested first, even on the dev path.
        DevCase{true, "mock://dev", false, true, AutoUpdateDecision::Disabled},
        DevCase{false, "wss://relay.example", false, false, AutoUpdateDecision::Disabled}));

// ---- PidLock ---------------------------------------------------------------------------------

using PidLockTest = TempDir;

// acquire creates the missing parent directories. A second acquire inside the same process is
// refused as AlreadyRunning and leaves the file alone. After release the file stays, and the lock
// can be taken again.
TEST_F(PidLockTest, CreatesParentsWritesPidAndRefusesASecondHolder) {
  auto path = dir_ / "a" / "b" / "ostreld.pid";
  auto first = PidLock::acquire(path);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->write_pid());
  std::string pid_line = std::to_string(::getpid()) + "\n";
  EXPECT_EQ(read_file(path), pid_line);

  // Another open of the same file conflicts even inside this process.
  auto second = PidLock::acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), DaemonError::Kind::AlreadyRunning);
  EXPECT_EQ(second.error().to_string(), "another instance is already running");
  EXPECT_EQ(read_file(path), pid_line);

  first->release();
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(std::filesystem::exists(path)) << "the pid file is never deleted";
  EXPECT_EQ(read_file(path), pid_line);
  auto third = PidLock::acquire(path);
  EXPECT_TRUE(third);
}

// acquire leaves the old content in place; only write_pid replaces it, whole, even when the old
// text was longer.
TEST_F(PidLockTest, RewritesALongerOldContentWhole) {
  auto path = dir_ / "ostreld.pid";
  ASSERT_TRUE(write_file(path, "123456789012345678901234567890\nstale\n"));
  auto lock = PidLock::acquire(path);
  ASSERT_TRUE(lock);
  EXPECT_EQ(read_file(path), "123456789012345678901234567890\nstale\n") << "acquire truncates";
  ASSERT_TRUE(lock->write_pid());
  EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
}

// Moving transfers the lock, so the source no longer holds it. Leaving the scope releases it once,
// and a new acquire then succeeds.
TEST_F(PidLockTest, DestructionAndMoveReleaseExactlyOnce) {
  auto path = dir_ / "ostreld.pid";
  {
    auto lock = PidLock::acquire(path);
    ASSERT_TRUE(lock);
    PidLock moved = std::move(*lock);
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(PidLock::acquire(path));
  }
  EXPECT_TRUE(PidLock::acquire(path));
}

// A path under a regular file and a path that is a directory both come back as Io errors.
TEST_F(PidLockTest, UnusablePathsAreIoErrors) {
  ASSERT_TRUE(write_file(dir_ / "file", "x"));
  auto under_file = PidLock::acquire(dir_ / "file" / "ostreld.pid");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), DaemonError::Kind::Io);
  EXPECT_TRUE(under_file.error().to_string().starts_with("io error: "))
      << under_file.error().to_string();

  auto a_directory = PidLock::acquire(dir_);
  ASSERT_FALSE(a_directory);
  EXPECT_EQ(a_directory.error().kind(), DaemonError::Kind::Io);
}

// ---- Signals ---------------------------------------------------------------------------------

struct SignalCase {
  int signo;
  // Raised before anything waits on the latch: a signal that comes while no wait runs (the
  // gap between two waits of the loop) is kept all the same.
  bool before_any_wait;
};

class ShutdownSignalTest : public ::testing::TestWithParam<SignalCase> {};

// Waits on the latch three times in a row, each racing a 10-second timer. All three must see the
// latch already raised. In one variant the signal is delivered before the first wait, when nothing
// is yet waiting.
TEST_P(ShutdownSignalTest, RaisesTheLatchForEveryLaterWait) {
  const SignalCase& c = GetParam();
  asio::io_context io;
  ShutdownSignal shutdown;
  shutdown.listen(io.get_executor());
  EXPECT_FALSE(shutdown.latch().is_set());
  int waits_done = 0;
  auto waits = [&]() -> asio::awaitable<void> {
    if (c.before_any_wait) {
      // A listener of the test's own sees the same delivery: once it has, the signal came and
      // went while nothing waited on the latch.
      asio::signal_set observer(co_await asio::this_coro::executor, c.signo);
      ::kill(::getpid(), c.signo);
      co_await observer.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      // Posted so that the signal is sent only after io.run_for has started.
      asio::post(io, [&] { ::kill(::getpid(), c.signo); });
    }
    // Three waits one after another, as the loop and its session make them: all three see it.
    for (int i = 0; i < 3; ++i) {
      asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
      using namespace asio::experimental::awaitable_operators;
      // The || operator yields a variant; index 0 means the latch wait won the race against the
      // timer.
      auto r = co_await (shutdown.latch().wait() ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 0)
        ++waits_done;
    }
  };
  auto fut = asio::co_spawn(io, waits(), asio::use_future);
  io.run_for(15s);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  fut.get();
  EXPECT_EQ(waits_done, 3);
  EXPECT_TRUE(shutdown.latch().is_set());
  // A second signal is absorbed by the listener, which stays installed: the test lives on.
  ::kill(::getpid(), c.signo);
  io.restart();
  io.poll();
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, ShutdownSignalTest,
                         ::testing::Values(SignalCase{SIGTERM, false}, SignalCase{SIGINT, false},
                                           SignalCase{SIGTERM, true}, SignalCase{SIGINT, true}));

// request() raises the latch directly, without any listener or signal.
TEST(ShutdownSignalRequest, RaisesTheLatchWithoutASignal) {
  ShutdownSignal shutdown;
  EXPECT_FALSE(shutdown.latch().is_set());
  shutdown.request();
  EXPECT_TRUE(shutdown.latch().is_set());
}

}  // namespace
}  // namespace ostreld
