// The session's control loop over an in-process multiplexer pair, with a recording sandbox
// backend: dispatch, acknowledgements, audit records and the teardown order.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ostreld/core/cancellation.hpp"
#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/ostreld/data_streams.hpp"
#include "ostreld/ostreld/heartbeat.hpp"
#include "ostreld/ostreld/relay_session.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/huge_intervals.hpp"
#include "ostreld/testing/mux_pair.hpp"
#include "ostreld/testing/temp_dir.hpp"
#include "ostreld/tunnel/frame_io.hpp"
#include "ostreld/wsproto/control.hpp"

namespace ostreld {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using namespace std::chrono_literals;
using wsproto::ControlMessage;
using wsproto::Frame;
using wsproto::FrameKind;

using ::ostreld::testing::MuxPair;
using ::ostreld::testing::run;

// Fixed workspace ids. The WorkspaceSpec test expects A's text form in the work directory path.
const core::Uuid WORKSPACE_A_ID = *core::Uuid::parse("a0000000-0000-4000-8000-00000000000a");
const core::Uuid WORKSPACE_B_ID = *core::Uuid::parse("b0000000-0000-4000-8000-00000000000b");
// The id every session and heartbeat in this file runs as; heartbeats are checked to carry it.
const core::DaemonId DAEMON = *core::DaemonId::parse("3b2e7c1d-8a4f-4c6b-9e0d-1f2a3b4c5d6e");

// Records every call; `start` fails while `fail_start` is set.
class RecordingBackend : public sandbox::SandboxBackend {
 public:
  // One entry per call as "verb id", in the order the session made them.
  std::vector<std::string> calls;
  // Every spec `create` received. Its size numbers the handles, so ids are never reused: a
  // reopened workspace gets fake-2, not fake-1.
  std::vector<sandbox::SandboxSpec> specs;
  // Checked only after any hold, so a held start can still fail once released.
  bool fail_start = false;
  // While set, `start` waits (without a cancellable wait) until `release_start`.
  bool hold_start = false;
  // Atomics because the test polls them from its own coroutine while `start` spins.
  std::atomic<bool> start_entered{false};
  std::atomic<bool> release_start{false};

  awaitable<sandbox::SandboxResult<sandbox::SandboxHandle>> create(
      const sandbox::SandboxSpec& spec) override {
    specs.push_back(spec);
    // The id is fixed by how many specs came before, e.g. the second create ever made is fake-2
    // even if fake-1 was already destroyed.
    std::string id = "fake-" + std::to_string(specs.size());
    calls.push_back("create " + id);
    co_return sandbox::SandboxHandle{id, spec.workspace};
  }
  awaitable<sandbox::SandboxResult<void>> start(const sandbox::SandboxHandle& h) override {
    calls.push_back("start " + h.id);
    // Yields to the executor on each turn instead of waiting on a timer. The session's
    // cancellation has nothing to interrupt here, and the test coroutine on the same executor
    // still gets to run.
    if (hold_start) {
      start_entered = true;
      while (!release_start)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (fail_start)
      co_return std::unexpected(sandbox::SandboxError::spawn("no such program"));
    co_return sandbox::SandboxResult<void>{};
  }
  awaitable<sandbox::SandboxResult<void>> stop(const sandbox::SandboxHandle& h) override {
    calls.push_back("stop " + h.id);
    // Every stop fails, so the tests show that a failed stop does not keep the destroy or the
    // close record from happening.
    co_return std::unexpected(sandbox::SandboxError::not_found(h.id));
  }
  awaitable<sandbox::SandboxResult<void>> freeze(const sandbox::SandboxHandle& h) override {
    calls.push_back("freeze " + h.id);
    co_return sandbox::SandboxResult<void>{};
  }
  awaitable<sandbox::SandboxResult<void>> destroy(const sandbox::SandboxHandle& h) override {
    calls.push_back("destroy " + h.id);
    co_return sandbox::SandboxResult<void>{};
  }
  awaitable<sandbox::SandboxResult<sandbox::ExecOutput>> exec(
      const sandbox::SandboxHandle&, const sandbox::ExecRequest&) override {
    // Neither exec nor status is used by these tests; both fail.
    co_return std::unexpected(sandbox::SandboxError::unsupported("exec"));
  }
  awaitable<sandbox::SandboxResult<sandbox::SandboxStatus>> status(
      const sandbox::SandboxHandle& h) override {
    co_return std::unexpected(sandbox::SandboxError::not_found(h.id));
  }
  std::uint8_t tier() const override { return 0; }
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    // max_workspaces = 2 is what makes the third distinct open be refused. The one-hour heartbeat
    // interval keeps later heartbeats out of each test; `reply` skips the first one.
    config_.data_dir = dir_;
    config_.max_workspaces = 2;
    config_.per_ws_cpus = 3;
    config_.per_ws_mem_bytes = 123456789;
    config_.heartbeat_interval_secs = 3600;
    // Each test gets its own audit file in the scratch directory; `audit()` reads it back.
    auto audit = audit::AuditLog::open(dir_ / "audit.jsonl");
    ASSERT_TRUE(audit.has_value());
    audit_.emplace(std::move(*audit));
    auto identity = core::Identity::generate();
    ASSERT_TRUE(identity.has_value());
    identity_.emplace(std::move(*identity));
  }

  // Holds references to fixture members, so the fixture must outlive every session started with
  // it.
  SessionContext context(const asio::any_io_executor& connection) {
    return SessionContext{config_, *identity_, backend_, *audit_, shutdown_, connection};
  }

  // One JSON object per line; a malformed line makes `parse` throw and fails the test.
  std::vector<nlohmann::json> audit() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ostreld::testing::read_file(dir_ / "audit.jsonl"));
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Runs a session over a Mux pair; `relay` plays the relay on the control stream and then
  // closes it. The session's result goes to `end`.
  template <class Relay>
  void session(Relay relay, std::optional<SessionResult>* end) {
    run([&](asio::any_io_executor ex) -> awaitable<void> {
      MuxPair pair(ex);
      auto daemon = pair.client;
      auto far = pair.server;
      // The session is spawned before the test accepts anything: the first inbound stream on the
      // server side is the control stream the session opens.
      auto task = core::spawn(ex, serve_relay_session(context(ex), daemon, DAEMON));
      // Drops the test's extra reference to the daemon end; the session keeps its own copy.
      daemon.reset();
      auto control = co_await far->accept_inbound();
      OSTRELD_CO_ASSERT(control.has_value());
      co_await relay(*control);
      // Ending the control stream is what ends the session, with TunnelDown, as the first session
      // test checks.
      co_await control->async_shutdown(asio::as_tuple(asio::use_awaitable));
      // Joined before `pair.close`, so the session's teardown runs while the pair is still up.
      auto result = co_await task.join();
      pair.close();
      // The join itself must succeed; `end` then holds the session's own result, which callers
      // check again.
      OSTRELD_CO_ASSERT(result.has_value());
      *end = std::move(*result);
    });
  }

  ostreld::testing::TempDir temp_{"ostreld-session"};
  fs::path dir_ = temp_.path();
  config::Config config_;
  RecordingBackend backend_;
  std::optional<audit::AuditLog> audit_;
  std::optional<core::Identity> identity_;
  // Shared with every session the fixture starts; setting it asks the session to end.
  core::Latch shutdown_;
};

awaitable<void> send(tunnel::MuxStream& s, std::string json) {
  // Stream 0 with kind Event is how the control channel frames every message, as `reply` checks on
  // the way back.
  Frame f{{0, FrameKind::Event}, {json.begin(), json.end()}};
  auto sent = co_await tunnel::write_frame(s, f);
  EXPECT_TRUE(sent.has_value());
}

// The next control message other than a heartbeat.
awaitable<std::optional<ControlMessage>> reply(tunnel::MuxStream& s) {
  // Heartbeats are skipped so tests can wait for acknowledgements only. A read error, the end of
  // the stream (an empty frame result) or an unparsable payload gives nullopt.
  for (;;) {
    auto f = co_await tunnel::read_frame(s);
    if (!f || !*f)
      co_return std::nullopt;
    EXPECT_EQ((*f)->header.stream, 0u);
    EXPECT_EQ((*f)->header.kind, FrameKind::Event);
    auto m = ControlMessage::from_json((*f)->payload);
    if (!m)
      co_return std::nullopt;
    if (!std::holds_alternative<wsproto::Heartbeat>(m->kind))
      co_return std::move(*m);
  }
}

std::string open_json(const core::Uuid& id) {
  // For example {"op":"open_workspace","workspace":"a0000000-0000-4000-8000-00000000000a"}.
  return R"({"op":"open_workspace","workspace":")" + id.to_string() + "\"}";
}

ControlMessage opened(const core::Uuid& id, bool ok, std::optional<std::string> reason = {}) {
  return ControlMessage{ControlMessage::WorkspaceOpened{id, ok, std::move(reason)}};
}

TEST(WorkspaceSpec, IsTheScratchServerOnTheChosenPort) {
  // Breaks the build when the shell command below changes length, so this test is looked at again.
  static_assert(WORKSPACE_COMMAND.size() == 92);
  config::Config config;
  config.data_dir = "/var/lib/ostreld";
  config.per_ws_cpus = 2;
  config.per_ws_mem_bytes = 1 << 30;
  auto spec = workspace_spec(config, WORKSPACE_A_ID, 40123);
  EXPECT_EQ(spec.name, "scratch");
  EXPECT_EQ(spec.argv, (std::vector<std::string>{
                           "/bin/sh", "-c",
                           "exec python3 -m http.server \"${PORT:-8080}\" --bind 127.0.0.1 "
                           "2>/dev/null || exec sleep 86400"}));
  // The work directory is data_dir/workspaces/ followed by the workspace id.
  EXPECT_EQ(spec.work_dir,
            fs::path("/var/lib/ostreld/workspaces/a0000000-0000-4000-8000-00000000000a"));
  EXPECT_FALSE(spec.isolation.has_value());
  EXPECT_EQ(spec.workspace, WORKSPACE_A_ID);
  // The port passed in reaches the sandbox only through PORT; the shell command falls back to 8080
  // when PORT is unset.
  EXPECT_EQ(spec.env, (std::map<std::string, std::string>{{"PORT", "40123"}}));
  EXPECT_EQ(spec.mem_bytes, 1u << 30);
  EXPECT_EQ(spec.cpus, 2u);
}

TEST_F(Session, OpensAcknowledgesAndTearsDownEveryWorkspaceAtTheEnd) {
  std::optional<SessionResult> end;
  session(
      [&](tunnel::MuxStream& c) -> awaitable<void> {
        co_await send(c, open_json(WORKSPACE_A_ID));
        EXPECT_EQ(co_await reply(c), opened(WORKSPACE_A_ID, true));
        // A second open of a workspace already running is acknowledged as ok. The call list below
        // shows it creates nothing new.
        co_await send(c, open_json(WORKSPACE_A_ID));
        EXPECT_EQ(co_await reply(c), opened(WORKSPACE_A_ID, true));
        co_await send(c, open_json(WORKSPACE_B_ID));
        EXPECT_EQ(co_await reply(c), opened(WORKSPACE_B_ID, true));
        // A third distinct workspace exceeds max_workspaces = 2 and is refused with the reason
        // text; refusals write no audit record.
        co_await send(c, open_json(*core::Uuid::parse("c0000000-0000-4000-8000-00000000000c")));
        EXPECT_EQ(co_await reply(c),
                  opened(*core::Uuid::parse("c0000000-0000-4000-8000-00000000000c"), false,
                         "workspace cap reached"));
      },
      &end);
  ASSERT_TRUE(end.has_value());
  ASSERT_TRUE(end->has_value());
  EXPECT_EQ(**end, SessionEnd::TunnelDown);
  // A failed stop at teardown does not keep the destroy from running.
  auto tail = std::vector<std::string>(backend_.calls.begin() + 4, backend_.calls.end());
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(
      std::vector<std::string>(backend_.calls.begin(), backend_.calls.begin() + 4),
      (std::vector<std::string>{"create fake-1", "start fake-1", "create fake-2", "start fake-2"}));
  EXPECT_EQ(tail, (std::vector<std::string>{"destroy fake-1", "destroy fake-2", "stop fake-1",
                                            "stop fake-2"}));
  ASSERT_EQ(backend_.specs.size(), 2u);
  // The session chooses a concrete port for each workspace rather than leaving it 0.
  EXPECT_NE(backend_.specs[0].env.at("PORT"), "0");
  auto records = audit();
  ASSERT_EQ(records.size(), 2u) << "one open record per new workspace, none for refusals";
  EXPECT_EQ(records[0]["action"], "workspace.open");
  EXPECT_EQ(records[1]["workspace"], WORKSPACE_B_ID.to_string());
}

TEST_F(Session, AShutdownThatCameDuringAWorkspaceStartEndsTheSessionAfterIt) {
  // The supervisor cancels an abandoned session once; if that lands while the session waits in
  // something that ignores it (here a workspace start), it must still end before it reads the
  // next control frame instead of serving on until the relay goes away.
  backend_.hold_start = true;
  // The session needs the `body` wrapper below so that the cancellation arrives the way it does
  // after the relay connection is set up.
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    MuxPair pair(ex);
    auto body = [](SessionContext context,
                   std::shared_ptr<tunnel::Mux> mux) -> awaitable<SessionResult> {
      // As after the relay connection is set up: cancellation ends waits, it throws nothing.
      co_await core::cancellation_as_value();
      co_return co_await serve_relay_session(context, std::move(mux), DAEMON);
    };
    auto task = core::spawn(ex, body(context(ex), pair.client));
    auto control = co_await pair.server->accept_inbound();
    OSTRELD_CO_ASSERT(control.has_value());
    co_await send(*control, open_json(WORKSPACE_A_ID));
    asio::steady_timer poll(ex);
    // Polls for up to 2000 × 5 ms = 10 s until `start` is inside its held loop, so the abort below
    // lands during the start.
    for (int i = 0; i < 2000 && !backend_.start_entered; ++i) {
      poll.expires_after(5ms);
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    OSTRELD_CO_ASSERT(backend_.start_entered.load());
    // Aborted first and released second, so `start` returns only after the cancellation has been
    // requested.
    task.abort();
    backend_.release_start = true;
    // The acknowledgement goes out unless the cancellation reaches the session while it is being
    // sent; then it is given up, silently. Either way nothing else comes.
    if (auto ack = co_await reply(*control)) {
      EXPECT_EQ(*ack, opened(WORKSPACE_A_ID, true));
    }
    asio::steady_timer limit(ex, 10s);
    // Index 0 means the session ended on its own within 10s; index 1 means the timer won.
    auto ended = co_await (task.join() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(ended.index(), 0u) << "the session went on reading control frames";
    // Ending the control stream afterwards lets a session that kept reading end anyway, so the
    // else branch can still join it.
    co_await control->async_shutdown(asio::as_tuple(asio::use_awaitable));
    if (ended.index() == 0) {
      auto& joined = std::get<0>(ended);
      OSTRELD_CO_ASSERT(joined.has_value() && joined->has_value());
      EXPECT_EQ(**joined, SessionEnd::Shutdown);
    } else {
      (void)co_await task.join();
    }
    // The teardown ran: the workspace was stopped and destroyed.
    EXPECT_NE(std::find(backend_.calls.begin(), backend_.calls.end(), "destroy fake-1"),
              backend_.calls.end());
    pair.close();
  });
}

TEST_F(Session, ARaisedShutdownEndsTheWaitForControlFramesAndTheTeardownRuns) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    MuxPair pair(ex);
    auto task = core::spawn(ex, serve_relay_session(context(ex), pair.client, DAEMON));
    auto control = co_await pair.server->accept_inbound();
    OSTRELD_CO_ASSERT(control.has_value());
    co_await send(*control, open_json(WORKSPACE_A_ID));
    EXPECT_EQ(co_await reply(*control), opened(WORKSPACE_A_ID, true));
    // The session now waits for the next control frame, which never comes.
    shutdown_.set();
    asio::steady_timer limit(ex, 10s);
    auto ended = co_await (task.join() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    OSTRELD_CO_ASSERT(ended.index() == 0);
    auto& joined = std::get<0>(ended);
    OSTRELD_CO_ASSERT(joined.has_value() && joined->has_value());
    EXPECT_EQ(**joined, SessionEnd::Shutdown);
    // The teardown stops and destroys the one open workspace even though this stop fails.
    EXPECT_EQ(backend_.calls, (std::vector<std::string>{"create fake-1", "start fake-1",
                                                        "stop fake-1", "destroy fake-1"}));
    // No close record: the teardown writes none.
    EXPECT_EQ(audit().size(), 1u);
    pair.close();
  });
}

TEST_F(Session, AShutdownRaisedBeforeTheSessionEndsItWithoutReadingAControlFrame) {
  // Raised before the session is even spawned.
  shutdown_.set();
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    MuxPair pair(ex);
    auto task = core::spawn(ex, serve_relay_session(context(ex), pair.client, DAEMON));
    auto control = co_await pair.server->accept_inbound();
    OSTRELD_CO_ASSERT(control.has_value());
    // Offered at once; the session may already be gone, so the write may fail.
    const std::string json = open_json(WORKSPACE_A_ID);
    const Frame offered{{0, FrameKind::Event}, {json.begin(), json.end()}};
    (void)co_await tunnel::write_frame(*control, offered);
    auto joined = co_await task.join();
    OSTRELD_CO_ASSERT(joined.has_value() && joined->has_value());
    EXPECT_EQ(**joined, SessionEnd::Shutdown);
    // The session must check the shutdown before it reads the first control frame, so `create` is
    // never called.
    EXPECT_TRUE(backend_.calls.empty()) << "a control message was handled after the shutdown";
    pair.close();
  });
}

TEST_F(Session, FailedStartDestroysTheSandboxAndReportsTheBackendsText) {
  backend_.fail_start = true;
  std::optional<SessionResult> end;
  session(
      [&](tunnel::MuxStream& c) -> awaitable<void> {
        co_await send(c, open_json(WORKSPACE_A_ID));
        EXPECT_EQ(co_await reply(c),
                  opened(WORKSPACE_A_ID, false, "spawn/exec failed: no such program"));
        // Closing a workspace that never entered the table is a no-op.
        co_await send(
            c, R"({"op":"close_workspace","workspace":")" + WORKSPACE_A_ID.to_string() + "\"}");
        // Neither the close of an unknown workspace nor the ping may produce a reply; otherwise
        // the next `reply` would return it instead of B's acknowledgement.
        co_await send(c, R"({"op":"ping","ts":1})");
        co_await send(c, open_json(WORKSPACE_B_ID));
        EXPECT_EQ(co_await reply(c),
                  opened(WORKSPACE_B_ID, false, "spawn/exec failed: no such program"));
      },
      &end);
  // Each failed start is followed at once by a destroy of that sandbox. Ids keep counting, so B
  // gets fake-2.
  EXPECT_EQ(backend_.calls,
            (std::vector<std::string>{"create fake-1", "start fake-1", "destroy fake-1",
                                      "create fake-2", "start fake-2", "destroy fake-2"}));
  auto records = audit();
  // Both failed opens are audited, with ok false and the backend's text as the reason.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["ok"], false);
  EXPECT_EQ(records[0]["detail"],
            nlohmann::json({{"reason", "spawn/exec failed: no such program"}}));
}

TEST_F(Session, CloseStopsDestroysAndAuditsEvenWhenStopFails) {
  std::optional<SessionResult> end;
  session(
      [&](tunnel::MuxStream& c) -> awaitable<void> {
        co_await send(c, open_json(WORKSPACE_A_ID));
        EXPECT_EQ(co_await reply(c), opened(WORKSPACE_A_ID, true));
        co_await send(
            c, R"({"op":"close_workspace","workspace":")" + WORKSPACE_A_ID.to_string() + "\"}");
        // A reopen proves the close was handled, and that it left the table.
        co_await send(c, open_json(WORKSPACE_A_ID));
        EXPECT_EQ(co_await reply(c), opened(WORKSPACE_A_ID, true));
      },
      &end);
  // fake-1 is stopped and destroyed by the close. fake-2, opened afterwards, is torn down when the
  // session ends.
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{
                                "create fake-1", "start fake-1", "stop fake-1", "destroy fake-1",
                                "create fake-2", "start fake-2", "stop fake-2", "destroy fake-2"}));
  auto records = audit();
  // Records: the first open, the close, the reopen; the teardown adds none.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["action"], "workspace.close");
  EXPECT_EQ(records[1]["ok"], true);
}

// The daemon's end of the connection, handed to the session alone; `dropped` runs once the
// session has let go of every copy.
class WatchedMux {
 public:
  // The daemon's end is held here; only the aliasing handles from `handle` are given to the
  // session.
  WatchedMux(std::shared_ptr<tunnel::Mux> mux, std::function<void()> dropped)
      : mux_(std::move(mux)), dropped_(std::move(dropped)) {}
  // Not copyable, so `dropped` can run only once, from the one owner's destructor.
  WatchedMux(const WatchedMux&) = delete;
  WatchedMux& operator=(const WatchedMux&) = delete;
  // Runs before mux_ is released (members are destroyed after the destructor body), so the
  // callback sees the state at the moment the session let go.
  ~WatchedMux() { dropped_(); }

  // Aliasing constructor: the result points at the Mux but owns the WatchedMux. When the session
  // drops its last copy, ~WatchedMux runs and calls `dropped`.
  static std::shared_ptr<tunnel::Mux> handle(std::shared_ptr<WatchedMux> w) {
    tunnel::Mux* raw = w->mux_.get();
    return {std::move(w), raw};
  }

 private:
  std::shared_ptr<tunnel::Mux> mux_;
  std::function<void()> dropped_;
};

// Whether the daemon has closed its end of `s`: the end of input is there without waiting.
bool closed_by_peer(asio::ip::tcp::socket& s) {
  char c = 0;
  // With MSG_PEEK and MSG_DONTWAIT, recv returns 0 only at an orderly end of input. No data gives
  // -1 and waiting data a positive count, and both count as not closed.
  return ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Data streams still proxying when the relay ends the control stream: the teardown ends every
// one of them (the workspace's server sees each of its connections closed) before it lets go
// of the connection.
TEST_F(Session, TheTeardownEndsEveryDataStreamInFlightBeforeItDropsTheConnection) {
  constexpr std::size_t STREAMS = 4;
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    using asio::ip::tcp;
    MuxPair pair(ex);
    std::vector<tcp::socket> served;
    std::optional<std::size_t> closed_at_drop;
    // Counts how many served sockets the session had already closed at the moment it released the
    // connection. Checked after the join.
    auto watched = std::make_shared<WatchedMux>(std::move(pair.client), [&] {
      closed_at_drop =
          static_cast<std::size_t>(std::count_if(served.begin(), served.end(), closed_by_peer));
    });
    auto task = core::spawn(
        ex, serve_relay_session(context(ex), WatchedMux::handle(std::move(watched)), DAEMON));
    auto control = co_await pair.server->accept_inbound();
    OSTRELD_CO_ASSERT(control.has_value());
    co_await send(*control, open_json(WORKSPACE_A_ID));
    EXPECT_EQ(co_await reply(*control), opened(WORKSPACE_A_ID, true));
    OSTRELD_CO_ASSERT(backend_.specs.size() == 1);
    // The session passed the workspace its port through PORT. The test listens on that port
    // itself, so each proxied stream arrives as a connection here.
    const auto port = static_cast<std::uint16_t>(std::stoi(backend_.specs[0].env.at("PORT")));
    tcp::acceptor server(ex, tcp::endpoint(asio::ip::address_v4::loopback(), port));

    std::vector<tunnel::MuxStream> relay_side;
    for (std::size_t i = 0; i < STREAMS; ++i) {
      auto s = co_await pair.server->open_stream();
      OSTRELD_CO_ASSERT(s.has_value());
      // The Open frame names the workspace and the http channel. Stream numbers run 100 to 103.
      const std::string open =
          R"({"workspace":")" + WORKSPACE_A_ID.to_string() + R"(","channel":"http"})";
      const auto number = static_cast<std::uint32_t>(100 + i);
      const Frame first{{number, FrameKind::Open}, {open.begin(), open.end()}};
      const Frame data{{number, FrameKind::Data}, {'x'}};
      OSTRELD_CO_ASSERT((co_await tunnel::write_frame(*s, first)).has_value());
      OSTRELD_CO_ASSERT((co_await tunnel::write_frame(*s, data)).has_value());
      relay_side.push_back(std::move(*s));
      // Each opened data stream must produce exactly one TCP connection to the workspace port.
      auto [ec, socket] = co_await server.async_accept(asio::as_tuple(asio::use_awaitable));
      OSTRELD_CO_ASSERT(!ec);
      // The byte arrived: the stream is proxied, and stays open both ways.
      char byte = 0;
      auto [rec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1),
                                                asio::as_tuple(asio::use_awaitable));
      OSTRELD_CO_ASSERT(!rec && n == 1 && byte == 'x');
      served.push_back(std::move(socket));
    }
    // While the control stream is alive, no proxied connection has been closed.
    EXPECT_EQ(std::count_if(served.begin(), served.end(), closed_by_peer), 0);

    // Ending the control stream starts the teardown, which must close all four connections before
    // the session drops the mux.
    co_await control->async_shutdown(asio::as_tuple(asio::use_awaitable));
    auto joined = co_await task.join();
    OSTRELD_CO_ASSERT(joined.has_value() && joined->has_value());
    EXPECT_EQ(**joined, SessionEnd::TunnelDown);
    OSTRELD_CO_ASSERT(closed_at_drop.has_value());
    EXPECT_EQ(*closed_at_drop, STREAMS) << "data streams outlived the connection's release";
    pair.close();
  });
}

TEST(ControlAcknowledgement, ASendHeldUpByARelayThatReadsNothingIsGivenUpAtTheShutdown) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    MuxPair pair(ex);
    auto control = co_await pair.client->open_stream();
    OSTRELD_CO_ASSERT(control.has_value());
    // The relay's side exists but is never read.
    auto relay_side = co_await pair.server->accept_inbound();
    OSTRELD_CO_ASSERT(relay_side.has_value());
    // Only the write half goes to the ControlWriter; the read half is never used.
    auto [read_half, write_half] = tunnel::split(std::move(*control));
    ControlWriter writer(std::move(write_half));
    // Use up the stream's send window (256 KiB): the next write waits for credit that never
    // comes.
    std::vector<std::uint8_t> fill(256 * 1024, 0);
    // Writes exactly the stream's send window, 256 × 1024 = 262144 bytes. The relay side never
    // reads, so no credit returns and the next write waits.
    auto [ec, n] = co_await asio::async_write(writer.half, asio::buffer(fill),
                                              asio::as_tuple(asio::use_awaitable));
    OSTRELD_CO_ASSERT(!ec && n == fill.size());

    core::Latch shutdown;
    auto sending = core::spawn(
        ex, send_workspace_opened(writer, shutdown, WORKSPACE_A_ID, true, std::nullopt));
    asio::steady_timer held(ex, 200ms);
    // Index 1 (the 200 ms timer) is expected: the acknowledgement is still waiting for credit.
    auto early = co_await (sending.join() || held.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(early.index(), 1u) << "the acknowledgement went out without credit";
    // Raising the shutdown must end the held-up send; otherwise the abort below only cleans up.
    shutdown.set();
    asio::steady_timer limit(ex, 5s);
    auto ended = co_await (sending.join() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(ended.index(), 0u) << "the held-up acknowledgement kept the shutdown waiting";
    if (ended.index() != 0) {
      sending.abort();
      (void)co_await sending.join();
    }
    pair.close();
  });
}

// The next heartbeat the relay reads within `bound`, or nullopt.
awaitable<std::optional<wsproto::Heartbeat>> heartbeat_within(tunnel::MuxStream& s,
                                                              std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, bound);
  // Races one frame read against `bound`. Unlike `reply`, a frame that is not a heartbeat gives
  // nullopt here instead of being skipped.
  auto raced =
      co_await (tunnel::read_frame(s) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() != 0)
    co_return std::nullopt;
  auto& f = std::get<0>(raced);
  if (!f || !*f)
    co_return std::nullopt;
  auto m = ControlMessage::from_json((*f)->payload);
  if (!m || !std::holds_alternative<wsproto::Heartbeat>(m->kind))
    co_return std::nullopt;
  co_return std::get<wsproto::Heartbeat>(m->kind);
}

// The configured interval as the session's heartbeats keep it: the first at once, and the
// second one interval later or, for an interval the clock cannot hold, never.
class SessionHeartbeats : public Session, public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  // Serves a session and reports whether a second heartbeat followed the first within `bound`.
  bool second_heartbeat_within(std::chrono::milliseconds bound) {
    // Set before the session starts, because the session reads the interval from the configuration
    // when it begins.
    config_.heartbeat_interval_secs = GetParam();
    bool second = false;
    run([&](asio::any_io_executor ex) -> awaitable<void> {
      MuxPair pair(ex);
      auto task = core::spawn(ex, serve_relay_session(context(ex), pair.client, DAEMON));
      auto control = co_await pair.server->accept_inbound();
      OSTRELD_CO_ASSERT(control.has_value());
      // The first heartbeat must arrive well before any interval elapses: within 10s even for the
      // largest intervals.
      auto first = co_await heartbeat_within(*control, 10s);
      EXPECT_TRUE(first.has_value()) << "the first heartbeat did not come at once";
      if (first) {
        EXPECT_EQ(first->daemon, DAEMON);
        second = (co_await heartbeat_within(*control, bound)).has_value();
      }
      co_await control->async_shutdown(asio::as_tuple(asio::use_awaitable));
      auto joined = co_await task.join();
      EXPECT_TRUE(joined.has_value() && joined->has_value());
      pair.close();
    });
    return second;
  }
};

class SessionHeartbeatsReachable : public SessionHeartbeats {};

TEST_P(SessionHeartbeatsReachable, TheSecondHeartbeatComesOneIntervalLater) {
  EXPECT_TRUE(second_heartbeat_within(5s));
}

// A one-second interval, so the second heartbeat should arrive within the five-second bound.
INSTANTIATE_TEST_SUITE_P(Secs, SessionHeartbeatsReachable, ::testing::Values(1));

class SessionHeartbeatsNever : public SessionHeartbeats {};

TEST_P(SessionHeartbeatsNever, NoSecondHeartbeatComes) {
  EXPECT_FALSE(second_heartbeat_within(200ms));
}

// The intervals come from the testing header. With a 200 ms bound, any second heartbeat would show
// such an interval was mishandled.
INSTANTIATE_TEST_SUITE_P(Secs, SessionHeartbeatsNever,
                         ::testing::ValuesIn(ostreld::testing::HUGE_INTERVAL_SECS));

TEST(TickGrid, FirstTickAtOnceThenOnTheGridCatchingUpWithoutSkipping) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    using clock = std::chrono::steady_clock;
    constexpr auto period = 200ms;
    const auto start = clock::now();
    TickGrid ticks(ex, period);
    // The first tick comes at once, before one period has passed.
    EXPECT_TRUE(co_await ticks.next());
    EXPECT_LT(clock::now() - start, period) << "the first tick waited";
    // Busy past two ticks: both are due at once, one after the other.
    asio::steady_timer busy(ex, 2 * period + period / 2);
    co_await busy.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto caught_up = clock::now();
    EXPECT_TRUE(co_await ticks.next());
    EXPECT_TRUE(co_await ticks.next());
    // Both overdue ticks return in under half a period, one after the other, without being
    // skipped.
    EXPECT_LT(clock::now() - caught_up, period / 2) << "a missed tick was waited for";
    // The next one is on the grid again: three periods after the start, not one after now.
    EXPECT_TRUE(co_await ticks.next());
    // The next tick is at 600 ms from the start (three periods), not 200 ms after the catch-up, so
    // it lands in [600, 800) ms.
    EXPECT_GE(clock::now() - start, 3 * period);
    EXPECT_LT(clock::now() - start, 4 * period);
  });
}

TEST(TickGrid, ACancelledWaitKeepsItsTickDue) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    TickGrid ticks(ex, 1h);
    EXPECT_TRUE(co_await ticks.next());
    asio::steady_timer soon(ex, 10ms);
    // The hour-long tick cannot beat the 10 ms timer; the question is what the cancelled wait
    // leaves behind.
    auto r = co_await (ticks.next() || soon.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(r.index(), 1u);
    // The hour-long tick is still ahead: a cancelled wait neither fires nor skips it.
    asio::steady_timer again(ex, 10ms);
    auto r2 = co_await (ticks.next() || again.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Still not due: the cancelled wait neither fired the tick early nor moved past it.
    EXPECT_EQ(r2.index(), 1u);
  });
}

// The loop both sessions share. A failed send ends it with one warning, or none when the send
// logged its own; a failure once the shutdown is raised is not reported.
TEST(HeartbeatLoopDeathTest, AFailedSendEndsTheLoopWithOneWarning) {
  // Threadsafe style re-runs the test binary for each death test, so every `body` starts with a
  // fresh process and log sink.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Fail { Plain, Logged, AfterShutdown };
  auto body = [](Fail how, bool with_shutdown) {
    core::install_log_sink(core::LogFilter::from_env_value("info"), false, 2);
    core::Latch shutdown;
    int sends = 0;
    // The first send goes out, the second fails.
    const HeartbeatSend send = [&]() -> awaitable<std::expected<void, HeartbeatFailure>> {
      // The first send succeeds, so the loop reaches a second tick 1 ms later, where the failure
      // happens.
      if (++sends == 1)
        co_return std::expected<void, HeartbeatFailure>{};
      // Raises the shutdown just before failing, so the failure arrives after the shutdown.
      if (how == Fail::AfterShutdown)
        shutdown.set();
      co_return std::unexpected(
          HeartbeatFailure{"send heartbeat on control stream", how == Fail::Logged});
    };
    asio::io_context io;
    auto end = ostreld::testing::run_task(
        io, 1, send_heartbeats(1ms, with_shutdown ? &shutdown : nullptr, send), 10s);
    const HeartbeatEnd want =
        how == Fail::AfterShutdown ? HeartbeatEnd::Stopped : HeartbeatEnd::SendFailed;
    // _Exit skips destructors and atexit handlers, so only the log output and this code reach
    // EXPECT_EXIT. It exits 0 only when the loop ended as wanted after exactly two sends.
    std::_Exit(end && *end == want && sends == 2 ? 0 : 3);
  };
  const std::string warning =
      " WARN ostreld::supervisor: heartbeat send failed; treating tunnel as down error=send "
      "heartbeat on control stream\n$";
  // With or without a shutdown latch, a plain failure must log the warning as the last line, and a
  // failure that was already logged must log nothing ("^$" matches only empty output).
  for (bool with_shutdown : {false, true}) {
    SCOPED_TRACE(with_shutdown);
    EXPECT_EXIT(body(Fail::Plain, with_shutdown), ::testing::ExitedWithCode(0), warning);
    EXPECT_EXIT(body(Fail::Logged, with_shutdown), ::testing::ExitedWithCode(0), "^$");
  }
  // Raised before the failure, the shutdown turns the end into Stopped with no warning.
  EXPECT_EXIT(body(Fail::AfterShutdown, true), ::testing::ExitedWithCode(0), "^$");
}

TEST(HeartbeatLoop, ARaisedShutdownEndsTheWaitForTheNextTick) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    core::Latch shutdown;
    core::Latch sent;
    int sends = 0;
    const HeartbeatSend send = [&]() -> awaitable<std::expected<void, HeartbeatFailure>> {
      ++sends;
      sent.set();
      co_return std::expected<void, HeartbeatFailure>{};
    };
    // One-hour period: after the immediate first tick, the loop waits an hour unless the shutdown
    // ends the wait.
    auto loop = core::spawn(ex, send_heartbeats(1h, &shutdown, send));
    // The first tick is at once; the loop then waits an hour for the next.
    co_await sent.wait();
    shutdown.set();
    auto end = co_await loop.join();
    OSTRELD_CO_ASSERT(end.has_value());
    EXPECT_EQ(*end, HeartbeatEnd::Stopped);
    // Exactly one send: the shutdown ended the wait without firing another tick.
    EXPECT_EQ(sends, 1);
  });
}

TEST(HeartbeatRecord, CarriesTheConfiguredOrgOrUnenrolled) {
  config::Config config;
  // A configuration with no org gives "unenrolled".
  EXPECT_EQ(heartbeat_org(config).to_string(), "unenrolled");
  config.org = *core::OrgId::parse("org-conf");
  EXPECT_EQ(heartbeat_org(config).to_string(), "org-conf");
  // The record takes the id, org, tier, version and timestamp as given; the status is online and
  // the metrics are zero.
  auto beat = make_heartbeat(DAEMON, heartbeat_org(config), core::Tier::Process, "0.1.0", 77);
  EXPECT_EQ(beat.daemon, DAEMON);
  EXPECT_EQ(beat.org.to_string(), "org-conf");
  EXPECT_EQ(beat.status, (wsproto::DaemonStatus{wsproto::DaemonStatus::State::Online, {}}));
  EXPECT_EQ(beat.tier, core::Tier::Process);
  EXPECT_EQ(beat.version, "0.1.0");
  EXPECT_EQ(beat.ts, 77);
  EXPECT_EQ(beat.metrics, wsproto::ResourceMetrics{});
}

TEST(Heartbeat, FirstTickAtOnceWithTheAssignedIdStatusOnlineAndZeroMetrics) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    MuxPair pair(ex);
    auto daemon = pair.client;
    auto far = pair.server;
    auto control = co_await daemon->open_stream();
    OSTRELD_CO_ASSERT(control.has_value());
    auto [read_half, write_half] = tunnel::split(std::move(*control));
    auto writer = std::make_shared<ControlWriter>(std::move(write_half));
    auto started = std::chrono::steady_clock::now();
    // The one-hour period keeps any second frame out of the test. The fixed clock makes ts
    // predictable at 1234.
    auto task = core::spawn(ex, heartbeat_task(HeartbeatInput{
                                    .daemon = DAEMON,
                                    .org = *core::OrgId::parse("unenrolled"),
                                    .version = "0.1.0",
                                    .tier = core::Tier::Process,
                                    .period = std::chrono::seconds(3600),
                                    .writer = writer,
                                    .clock = [] { return std::int64_t{1234}; },
                                }));
    auto relay_side = co_await far->accept_inbound();
    OSTRELD_CO_ASSERT(relay_side.has_value());
    auto f = co_await tunnel::read_frame(*relay_side);
    OSTRELD_CO_ASSERT(f && *f);
    // The first heartbeat arrives at once, well within 5s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ((*f)->header, (wsproto::FrameHeader{0, FrameKind::Event}));
    auto json = nlohmann::json::parse(std::string((*f)->payload.begin(), (*f)->payload.end()));
    EXPECT_EQ(json["op"], "heartbeat");
    EXPECT_EQ(json["daemon"], DAEMON.to_string());
    EXPECT_EQ(json["org"], "unenrolled");
    // The status carries only its state; no other field is written.
    EXPECT_EQ(json["status"], nlohmann::json({{"state", "online"}}));
    EXPECT_EQ(json["tier"], "process");
    EXPECT_EQ(json["ts"], 1234);
    EXPECT_EQ(json["metrics"]["running_workspaces"], 0);
    EXPECT_EQ(json["metrics"]["mem_used_bytes"], 0);
    // Nothing more until the next period.
    task.abort();
    (void)co_await task.join();
    EXPECT_TRUE(task.is_finished());
    pair.close();
  });
}

}  // namespace
}  // namespace ostreld
