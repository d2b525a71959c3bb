/*
 * Tests for the process sandbox backend, each on a fresh `ProcessBackend` over its own temporary
 * directory. Every backend operation is an awaitable, driven to completion by `run` on a new
 * io_context and bounded by `BOUND`; the one exception is the concurrent-lifecycle test, which
 * shares a four-thread context. The tests cover the state table, the exact error texts, what a
 * spawned entrypoint inherits and what it does not, how exec collects input, output and deadlines,
 * and how children are killed when the backend is dropped or an exec is abandoned. Whether a
 * process is still alive is checked through pidfds and `kill(pid, 0)`.
 */
#include "ostreld/sandbox/process_backend.hpp"

#include "ostreld/platform/platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld::sandbox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// The limit on each `run` call, and on how long the multi-thread test lets its runtime threads
// run.
constexpr auto BOUND = 20s;

/// Runs one awaitable to completion with the shared runner on a fresh io_context. A time-out
/// is a test failure there and ends the test here (there is no result to go on with).
template <typename T>
T run(asio::awaitable<T> op) {
  // A new context on each call keeps concurrent callers apart, such as the four threads in the id
  // test, so none of them runs another's handlers.
  asio::io_context ctx;
  auto result = testing::run(ctx, std::move(op), BOUND);
  if (!result)
    throw std::runtime_error("operation did not complete within the bound");
  // For T = void there is nothing to hand back, so `if constexpr` drops the return and the body
  // simply ends.
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

/// A descriptor that turns readable when process `pid` ends (zombie or reaped).
int pidfd_of(pid_t pid) {
  // Calls pidfd_open through the raw syscall with no flags; the result is -1 once the pid no
  // longer names a process, for instance after it has been reaped.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

/// Waits, bounded, for the process behind `pidfd` to end.
bool ended_within(int pidfd, std::chrono::milliseconds bound) {
  pollfd p{pidfd, POLLIN, 0};
  // `poll` returns 1 when the pidfd is readable, 0 on time-out and -1 on error; only 1 counts as
  // ended. The bound is given in milliseconds.
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

bool process_exists(pid_t pid) {
  // Signal 0 only checks whether the pid exists. A zombie still answers, so a false result also
  // shows that the process was reaped.
  return ::kill(pid, 0) == 0;
}

// Every test gets its own temporary root and backend. TearDown resets the backend first, so any
// child it still holds is dealt with before the fixture's members are destroyed.
class ProcessBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the daemon does first thing: a write to a command that stopped reading must fail
    // with EPIPE, not end the process.
    platform::process_startup();
    ASSERT_TRUE(temp_.ok());
  }
  void TearDown() override { backend_.reset(); }

  // The work directory defaults to `<root>/ws`. Each call draws a new v4 workspace id and sets a 1
  // MiB memory limit (1 << 20 = 1048576) and one CPU.
  SandboxSpec spec(std::vector<std::string> argv, std::string dir = "ws") {
    SandboxSpec s;
    s.name = "scratch";
    s.argv = std::move(argv);
    s.work_dir = root_ / dir;
    s.workspace = core::Uuid::new_v4();
    s.env = {{"PORT", "8080"}};
    s.mem_bytes = 1 << 20;
    s.cpus = 1;
    return s;
  }

  SandboxHandle create(const SandboxSpec& s) {
    auto h = run(backend_->create(s));
    EXPECT_TRUE(h.has_value());
    return *h;
  }

  SandboxStatus status(const SandboxHandle& h) {
    auto st = run(backend_->status(h));
    EXPECT_TRUE(st.has_value()) << st.error().to_string();
    // After a failed lookup has already been reported, a default status lets callers go on
    // comparing instead of crashing.
    return st.value_or(SandboxStatus{});
  }

  /// A sandbox whose entrypoint runs until killed.
  SandboxHandle running_sleeper() {
    // `sleep 300` outlives any test, so the process ends only through stop, destroy or dropping
    // the backend.
    auto h = create(spec({"sleep", "300"}));
    auto started = run(backend_->start(h));
    EXPECT_TRUE(started.has_value()) << started.error().to_string();
    return h;
  }

  // Members are initialised in declaration order, so `root_` may read `temp_.path()`; moving
  // `root_` above `temp_` would read an unbuilt object.
  ostreld::testing::TempDir temp_{"ostreld-sandbox"};
  fs::path root_ = temp_.path();
  std::unique_ptr<ProcessBackend> backend_ = std::make_unique<ProcessBackend>();
};

// Two sequential creates take proc-1 and proc-2. Then 4 threads × 25 creates = 100 more must fill
// exactly proc-3 to proc-102, with no gap and no duplicate, so proc-103 must be absent.
TEST_F(ProcessBackendTest, IdsCountFromOneAndAreUniqueUnderConcurrentCreates) {
  auto first = create(spec({"true"}));
  auto second = create(spec({"true"}));
  EXPECT_EQ(first.id, "proc-1");
  EXPECT_EQ(second.id, "proc-2");

  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> ids(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        ids[t].push_back(run(backend_->create(spec({"true"})))->id);
    });
  }
  for (auto& th : threads)
    th.join();
  std::set<std::string> all;
  for (const auto& v : ids)
    all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 100u);
  EXPECT_TRUE(all.contains("proc-3"));
  EXPECT_TRUE(all.contains("proc-102"));
  EXPECT_FALSE(all.contains("proc-103"));
}

// Tier index 0 must map to `core::Tier::Process`.
TEST_F(ProcessBackendTest, HandleCarriesTheWorkspaceAndTierIsProcess) {
  auto s = spec({"true"});
  auto h = create(s);
  EXPECT_EQ(h.workspace, s.workspace);
  EXPECT_EQ(backend_->tier(), 0);
  EXPECT_EQ(core::Tier::from_backend_index(backend_->tier()), core::Tier::Process);
}

TEST_F(ProcessBackendTest, WalksTheStateTable) {
  auto h = create(spec({"sleep", "300"}));
  auto st = status(h);
  EXPECT_EQ(st.state, SandboxState::Created);
  EXPECT_FALSE(st.pid);
  EXPECT_EQ(st.id, h.id);
  EXPECT_EQ(st.workspace, h.workspace);

  ASSERT_TRUE(run(backend_->start(h)));
  st = status(h);
  EXPECT_EQ(st.state, SandboxState::Running);
  ASSERT_TRUE(st.pid);
  // Kept so the test can check later that stop really ended this process.
  const pid_t first_pid = static_cast<pid_t>(*st.pid);
  EXPECT_TRUE(process_exists(first_pid));

  // A second start keeps the one process.
  ASSERT_TRUE(run(backend_->start(h)));
  // A start on a running sandbox must leave the pid unchanged.
  EXPECT_EQ(status(h).pid, st.pid);

  // Freeze changes nothing.
  EXPECT_FALSE(run(backend_->freeze(h)));
  EXPECT_EQ(status(h).state, SandboxState::Running);

  // Stop kills and reaps before it returns.
  ASSERT_TRUE(run(backend_->stop(h)));
  st = status(h);
  EXPECT_EQ(st.state, SandboxState::Stopped);
  EXPECT_FALSE(st.pid);
  EXPECT_FALSE(process_exists(first_pid));

  // Stop again is fine.
  EXPECT_TRUE(run(backend_->stop(h)));

  // A stopped sandbox starts anew.
  ASSERT_TRUE(run(backend_->start(h)));
  st = status(h);
  EXPECT_EQ(st.state, SandboxState::Running);
  ASSERT_TRUE(st.pid);
  const pid_t second_pid = static_cast<pid_t>(*st.pid);
  EXPECT_NE(second_pid, first_pid);

  // Destroy kills and reaps, and forgets the sandbox; the work directory stays.
  ASSERT_TRUE(run(backend_->destroy(h)));
  EXPECT_FALSE(process_exists(second_pid));
  // After destroy, the backend no longer knows the id at all, so status fails rather than
  // reporting a state.
  auto gone = run(backend_->status(h));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "sandbox not found: " + h.id);
  // The work directory that start created stays behind after destroy.
  EXPECT_TRUE(fs::is_directory(root_ / "ws"));
}

// Stop on a sandbox that never spawned still moves it to Stopped, and start from there spawns as
// usual.
TEST_F(ProcessBackendTest, StopOnCreatedMovesToStoppedAndALaterStartSpawns) {
  auto h = create(spec({"sleep", "300"}));
  ASSERT_TRUE(run(backend_->stop(h)));
  EXPECT_EQ(status(h).state, SandboxState::Stopped);
  ASSERT_TRUE(run(backend_->start(h)));
  auto st = status(h);
  EXPECT_EQ(st.state, SandboxState::Running);
  EXPECT_TRUE(st.pid);
}

// One row of the error table: the operation to provoke, the exact error text, and the state that
// status must still report afterwards.
struct ErrorCase {
  const char* name;
  // What to do to a fresh sandbox (argv {"sleep","300"} unless `argv_empty`).
  enum class Op {
    StartEmpty,
    StartMissingProgram,
    FreezeKnown,
    FreezeUnknown,
    ExecOnCreated,
    ExecOnStopped,
    DestroyTwice,
    StopUnknown,
    StartUnknown,
    ExecUnknown,
    StartWorkDirIsFile,
    ExecEmpty
  } op;
  std::string expected;  // `{id}` stands for the sandbox id
  SandboxState state_after;
};

class ProcessBackendErrors : public ProcessBackendTest,
                             public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ProcessBackendErrors, FailsWithTheDisplayedTextAndKeepsTheState) {
  const auto& c = GetParam();
  using Op = ErrorCase::Op;
  std::vector<std::string> argv = {"sleep", "300"};
  if (c.op == Op::StartEmpty)
    argv.clear();
  if (c.op == Op::StartMissingProgram)
    argv = {"ostreld-no-such-program-anywhere"};
  auto s = spec(argv);
  if (c.op == Op::StartWorkDirIsFile) {
    ASSERT_TRUE(write_file(root_ / "plain-file", "x"));
    // The work directory lies below a regular file, so creating it fails with ENOTDIR, which
    // appears as os error 20 in the expected text.
    s.work_dir = root_ / "plain-file" / "ws";
  }
  auto h = create(s);
  // Each test has a new backend that has issued only proc-1 here, so proc-999 is never a known id.
  SandboxHandle unknown{"proc-999", h.workspace};

  SandboxResult<void> r;
  switch (c.op) {
    case Op::StartEmpty:
    case Op::StartMissingProgram:
    case Op::StartWorkDirIsFile:
      r = run(backend_->start(h));
      break;
    case Op::FreezeKnown:
      r = run(backend_->freeze(h));
      break;
    case Op::FreezeUnknown:
      r = run(backend_->freeze(unknown));
      break;
    case Op::ExecOnCreated:
    case Op::ExecOnStopped:
    case Op::ExecEmpty: {
      if (c.op == Op::ExecOnStopped) {
        EXPECT_TRUE(run(backend_->stop(h)));
      }
      if (c.op == Op::ExecEmpty) {
        EXPECT_TRUE(run(backend_->start(h)));
      }
      ExecRequest req;
      if (c.op != Op::ExecEmpty)
        req.argv = {"true"};
      auto out = run(backend_->exec(h, req));
      // Exec returns output on success; it is folded into a void result so every case shares the
      // one check below.
      r = out ? SandboxResult<void>{} : std::unexpected(out.error());
      break;
    }
    case Op::DestroyTwice:
      EXPECT_TRUE(run(backend_->destroy(h)).has_value());
      r = run(backend_->destroy(h));
      break;
    case Op::StopUnknown:
      r = run(backend_->stop(unknown));
      break;
    case Op::StartUnknown:
      r = run(backend_->start(unknown));
      break;
    case Op::ExecUnknown: {
      auto out = run(backend_->exec(unknown, ExecRequest{std::nullopt, {"true"}, {}, {}}));
      r = out ? SandboxResult<void>{} : std::unexpected(out.error());
      break;
    }
  }
  ASSERT_FALSE(r) << c.name;
  std::string expected = c.expected;
  // `{id}` becomes the destroyed sandbox's own id for DestroyTwice and proc-999 otherwise; for
  // example, "sandbox not found: {id}" becomes "sandbox not found: proc-999".
  if (auto at = expected.find("{id}"); at != std::string::npos)
    expected.replace(at, 4, c.op == Op::DestroyTwice ? h.id : unknown.id);
  // `{wd}` becomes the spec's work directory path, which depends on the temporary root.
  if (auto at = expected.find("{wd}"); at != std::string::npos)
    expected.replace(at, 4, s.work_dir.string());
  EXPECT_EQ(r.error().to_string(), expected) << c.name;

  // A destroyed sandbox cannot be looked up, so its row's `state_after` is never checked.
  if (c.op != Op::DestroyTwice) {
    auto st = status(h);
    EXPECT_EQ(st.state, c.state_after) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessBackendErrors,
    ::testing::Values(
        ErrorCase{"empty argv", ErrorCase::Op::StartEmpty, "spawn/exec failed: empty command",
                  SandboxState::Created},
        ErrorCase{"missing program", ErrorCase::Op::StartMissingProgram,
                  "spawn/exec failed: spawn entrypoint: No such file or directory (os error 2)",
                  SandboxState::Created},
        ErrorCase{"work dir below a file", ErrorCase::Op::StartWorkDirIsFile,
                  "spawn/exec failed: create work_dir {wd}: Not a directory (os error 20)",
                  SandboxState::Created},
        ErrorCase{"freeze known", ErrorCase::Op::FreezeKnown,
                  "operation not supported on this platform/backend: freeze: process backend "
                  "has no cgroup freezer (dev backend)",
                  SandboxState::Created},
        ErrorCase{"freeze unknown", ErrorCase::Op::FreezeUnknown, "sandbox not found: {id}",
                  SandboxState::Created},
        ErrorCase{"exec on created", ErrorCase::Op::ExecOnCreated,
                  "spawn/exec failed: exec on non-running sandbox (state Created)",
                  SandboxState::Created},
        ErrorCase{"exec on stopped", ErrorCase::Op::ExecOnStopped,
                  "spawn/exec failed: exec on non-running sandbox (state Stopped)",
                  SandboxState::Stopped},
        ErrorCase{"exec empty argv", ErrorCase::Op::ExecEmpty, "spawn/exec failed: empty command",
                  SandboxState::Running},
        ErrorCase{"destroy twice", ErrorCase::Op::DestroyTwice, "sandbox not found: {id}",
                  SandboxState::Gone},
        ErrorCase{"stop unknown", ErrorCase::Op::StopUnknown, "sandbox not found: {id}",
                  SandboxState::Created},
        ErrorCase{"start unknown", ErrorCase::Op::StartUnknown, "sandbox not found: {id}",
                  SandboxState::Created},
        ErrorCase{"exec unknown", ErrorCase::Op::ExecUnknown, "sandbox not found: {id}",
                  SandboxState::Created}),
    [](const auto& info) {
      // gtest parameter names may hold only letters, digits and underscores, so "empty argv"
      // becomes "empty_argv".
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return n;
    });

std::string proc_file(pid_t pid, const char* name) {
  return read_file(fs::path("/proc") / std::to_string(pid) / name);
}

TEST_F(ProcessBackendTest, EntrypointSeesExactlyTheSpecEnvironmentAndItsOwnWorkDir) {
  // A descriptor of ours without close-on-exec, and SIGPIPE ignored as the daemon does: the
  // child must inherit neither.
  const auto marker = root_ / "marker";
  // Opened without O_CLOEXEC on purpose. It must be 3 or above because descriptors 0 to 2 are
  // already open.
  int leaky = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaky, 3);
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);

  // The entrypoint announces itself through a fifo once it runs (the kernel publishes its
  // environment only when the exec is complete), then blocks opening the fifo again.
  auto s = spec({"sh", "-c", "echo up > ready; read line < ready"}, "deep/er/ws");
  s.env = {{"ZED", "last=one"}, {"PORT", "8080"}, {"EMPTY", ""}};
  fs::create_directories(s.work_dir);
  // `echo up > ready` blocks until the test opens the fifo at `read_file` below. The child's next
  // `read line < ready` then blocks because no writer comes, which keeps it running for the
  // checks.
  ASSERT_EQ(::mkfifo((s.work_dir / "ready").c_str(), 0600), 0);
  auto h = create(s);
  auto started = run(backend_->start(h));
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(leaky);
  ASSERT_TRUE(started);
  EXPECT_EQ(read_file(s.work_dir / "ready"), "up\n");
  auto st = status(h);
  ASSERT_TRUE(st.pid);
  const pid_t pid = static_cast<pid_t>(*st.pid);
  const auto proc = fs::path("/proc") / std::to_string(pid);

  // The environment the kernel handed to the program, in map order.
  using namespace std::string_literals;
  // Keys come out sorted (EMPTY, PORT, ZED). The value "last=one" keeps its own '=', the empty
  // value gives "EMPTY=", and no variable from the test process appears.
  EXPECT_EQ(proc_file(pid, "environ"), "EMPTY=\0PORT=8080\0ZED=last=one\0"s);
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), s.work_dir);

  // The entrypoint's stdin, stdout and stderr must all point at /dev/null.
  for (const char* fd : {"0", "1", "2"})
    EXPECT_EQ(fs::read_symlink(proc / "fd" / fd), "/dev/null") << "fd " << fd;
  std::error_code ec;
  // The error_code overloads keep an entry that vanishes during the scan from throwing.
  for (const auto& e : fs::directory_iterator(proc / "fd", ec))
    EXPECT_NE(fs::read_symlink(e.path(), ec), marker) << "inherited fd " << e.path();

  auto status_text = proc_file(pid, "status");
  auto at = status_text.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  // "SigIgn:\t" is 8 characters long, and the next 16 hex digits are the ignored-signal mask. Bit
  // SIGPIPE - 1 must be clear, meaning the child does not ignore SIGPIPE.
  auto ignored = std::stoull(status_text.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(ProcessBackendTest, StatusNoticesAnEntrypointThatExitedOnItsOwn) {
  fs::create_directories(root_ / "ws");
  const auto gate = root_ / "ws" / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Blocks on the fifo until the test writes a line into it.
  auto h = create(spec({"sh", "-c", "read line < gate"}));
  ASSERT_TRUE(run(backend_->start(h)));
  auto st = status(h);
  ASSERT_EQ(st.state, SandboxState::Running);
  ASSERT_TRUE(st.pid);
  // Opened while the process still runs. The pidfd turns readable when the process ends, without
  // reaping it.
  int pidfd = pidfd_of(static_cast<pid_t>(*st.pid));
  ASSERT_GE(pidfd, 0);

  int w = ::open(gate.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "go\n", 3), 3);
  ::close(w);
  // The process has ended but nobody has reaped it, so the status call below must both notice the
  // exit and reap it.
  ASSERT_TRUE(ended_within(pidfd, 10s));
  ::close(pidfd);

  const pid_t pid = static_cast<pid_t>(*st.pid);
  st = status(h);
  EXPECT_EQ(st.state, SandboxState::Stopped);
  EXPECT_FALSE(st.pid);
  // Reaped by status: no zombie remains.
  EXPECT_FALSE(process_exists(pid));
}

// On failure the error is reported, and the sentinel exit code -1 keeps the later comparisons
// failing instead of crashing.
ExecOutput exec_ok(ProcessBackend& backend, const SandboxHandle& h, ExecRequest req) {
  auto out = run(backend.exec(h, req));
  EXPECT_TRUE(out) << out.error().to_string();
  return out.value_or(ExecOutput{-1, {}, {}, false});
}

// As the previous test, except that exec runs before any status call, so the backend still holds
// Running for a process that has already exited.
TEST_F(ProcessBackendTest, ExecGoesByTheRecordedStateWithoutPollingTheEntrypoint) {
  fs::create_directories(root_ / "ws");
  const auto gate = root_ / "ws" / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto h = create(spec({"sh", "-c", "read line < gate"}));
  ASSERT_TRUE(run(backend_->start(h)));
  auto st = status(h);
  ASSERT_TRUE(st.pid);
  int fd = pidfd_of(static_cast<pid_t>(*st.pid));
  ASSERT_GE(fd, 0);
  // Let the entrypoint end, unseen by the backend.
  int w = ::open(gate.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "go\n", 3), 3);
  ::close(w);
  ASSERT_TRUE(ended_within(fd, 10s));
  ::close(fd);

  // Recorded as Running: exec still runs.
  auto out = exec_ok(*backend_, h, ExecRequest{std::nullopt, {"sh", "-c", "echo hi"}, {}, {}});
  EXPECT_EQ(out.stdout, "hi\n");
  // Status notices the exit; from then on exec refuses.
  EXPECT_EQ(status(h).state, SandboxState::Stopped);
  auto refused = run(backend_->exec(h, ExecRequest{std::nullopt, {"true"}, {}, {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "spawn/exec failed: exec on non-running sandbox (state Stopped)");
}

TEST_F(ProcessBackendTest, DroppingTheBackendKillsEveryChildStillHeld) {
  std::vector<int> pidfds;
  for (int i = 0; i < 3; ++i) {
    auto h = running_sleeper();
    auto st = status(h);
    ASSERT_TRUE(st.pid);
    int fd = pidfd_of(static_cast<pid_t>(*st.pid));
    ASSERT_GE(fd, 0);
    pidfds.push_back(fd);
  }
  // The destructor must kill all three sleepers; the pidfds then show each one has ended.
  backend_.reset();
  for (int fd : pidfds) {
    EXPECT_TRUE(ended_within(fd, 10s));
    ::close(fd);
  }
}

/// One sandbox's whole life; reports the pid its entrypoint ran as.
asio::awaitable<void> lifecycle(ProcessBackend& backend, SandboxSpec spec, pid_t& pid,
                                std::atomic<int>& done) {
  auto h = co_await backend.create(spec);
  EXPECT_TRUE(h);
  EXPECT_TRUE(co_await backend.start(*h));
  auto st = co_await backend.status(*h);
  EXPECT_TRUE(st && st->pid);
  // `value_or(0)` leaves 0 when no pid was reported, which the `ASSERT_GT` in the test then
  // catches.
  pid = static_cast<pid_t>(st->pid.value_or(0));
  EXPECT_TRUE(co_await backend.stop(*h));
  EXPECT_TRUE(co_await backend.destroy(*h));
  ++done;
}

TEST_F(ProcessBackendTest, ConcurrentLifecyclesOnAMultiThreadRuntimeAllComplete) {
  // Eight sandboxes brought up and torn down at once from four runtime threads: the table lock
  // is never held across a wait, so none of them blocks another.
  asio::io_context ctx(4);
  // Starts at -1, so a lifecycle that never reached its status step fails the `ASSERT_GT` check.
  std::vector<pid_t> pids(8, -1);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        ctx, lifecycle(*backend_, spec({"sleep", "300"}, "ws" + std::to_string(i)), pids[i], done),
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] { ctx.run_for(BOUND); });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(done.load(), 8);
  for (pid_t pid : pids) {
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_exists(pid));
  }
}

TEST_F(ProcessBackendTest, ExecSeesOnlyItsRequestEnvironmentAndTheSandboxWorkDir) {
  auto h = running_sleeper();
  ExecRequest req;
  req.argv = {"/usr/bin/env"};
  req.env = {{"ONLY", "this"}};
  auto out = exec_ok(*backend_, h, req);
  // `/usr/bin/env` prints its environment, so a single line proves the exec saw only the request's
  // variables.
  EXPECT_EQ(out.stdout, "ONLY=this\n");
  EXPECT_EQ(out.stderr, "");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(out.timed_out);

  req.argv = {"/bin/pwd", "-P"};
  req.env = {};
  out = exec_ok(*backend_, h, req);
  // `pwd -P` prints the physical path, so the expected path is canonicalised too, in case the
  // temporary root sits behind a symlink.
  EXPECT_EQ(out.stdout, fs::canonical(root_ / "ws").string() + "\n");
}

struct ExecCase {
  const char* name;
  std::vector<std::string> argv;
  std::optional<std::string> stdin;
  std::int32_t exit_code;
  std::string stdout;
  std::string stderr;
};

class ProcessBackendExec : public ProcessBackendTest,
                           public ::testing::WithParamInterface<ExecCase> {};

TEST_P(ProcessBackendExec, CollectsOutputsAndExitCode) {
  const auto& c = GetParam();
  auto h = running_sleeper();
  ExecRequest req;
  req.argv = c.argv;
  req.stdin = c.stdin;
  // Sixty seconds is far above any case, so a time-out here would mean the backend stalled.
  req.timeout_secs = 60;
  auto out = exec_ok(*backend_, h, req);
  EXPECT_EQ(out.exit_code, c.exit_code);
  // Sizes are compared first, and the contents with `==`, so a mismatch in the 3 MiB cases does
  // not print the whole strings.
  EXPECT_EQ(out.stdout.size(), c.stdout.size());
  EXPECT_TRUE(out.stdout == c.stdout);
  EXPECT_EQ(out.stderr, c.stderr);
  EXPECT_FALSE(out.timed_out);
}

// 3 << 20 = 3145728 bytes, the same count that `head -c` produces in `big_output_on_both`.
const std::string big(3 << 20, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessBackendExec,
    ::testing::Values(
        ExecCase{"stdout_and_stderr",
                 {"sh", "-c", "echo out; echo err >&2; exit 3"},
                 std::nullopt,
                 3,
                 "out\n",
                 "err\n"},
        ExecCase{"stdin_is_null_without_input", {"cat"}, std::nullopt, 0, "", ""},
        ExecCase{"stdin_fed",
                 {"cat"},
                 std::string("hello\0world", 11),
                 0,
                 std::string("hello\0world", 11),
                 ""},
        // Larger than any pipe: input and output must flow at the same time.
        ExecCase{"stdin_larger_than_a_pipe", {"cat"}, big, 0, big, ""},
        ExecCase{"big_output_on_both",
                 {"sh", "-c",
                  "head -c 3145728 /dev/zero | tr '\\0' x; "
                  "head -c 3145728 /dev/zero | tr '\\0' x >&2"},
                 std::nullopt,
                 0,
                 big,
                 big},
        ExecCase{"killed_by_signal", {"sh", "-c", "kill -TERM $$"}, std::nullopt, 137, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessBackendTest, ExecPastItsDeadlineIsKilledAndReportsTimedOut) {
  auto h = running_sleeper();
  ExecRequest req;
  // Writes its pid where the test can find it, some output, then waits far past the deadline.
  req.argv = {"sh", "-c", "echo $$ > exec.pid; echo partial; exec sleep 300"};
  req.timeout_secs = 1;
  // Timed around the whole exec: it must take at least the one-second deadline, and well under ten
  // seconds, which shows the kill came from the deadline.
  auto began = std::chrono::steady_clock::now();
  auto out = exec_ok(*backend_, h, req);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(out.exit_code, 137);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.stdout, "");
  EXPECT_EQ(out.stderr, "");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);

  // The shell writes `$$` and then execs into sleep, so the pid in the file is the sleeping
  // process itself.
  const pid_t pid = std::stoi(read_file(root_ / "ws" / "exec.pid"));
  int fd = pidfd_of(pid);
  // Already reaped (pidfd_open fails) or about to be: either way it no longer runs.
  if (fd >= 0) {
    EXPECT_TRUE(ended_within(fd, 10s));
    ::close(fd);
  }
}

TEST_F(ProcessBackendTest, ExecWhoseInputCannotBeWrittenIsASpawnErrorAndItsCommandEnds) {
  auto h = running_sleeper();
  // One exits without reading; the other closes its input (after telling its pid, so the pid
  // file is whole before the write can fail) and would live on without the kill.
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"true"},
        {"sh", "-c", "echo $$ > exec.pid; exec 0<&-; exec sleep 300"}}) {
    // Clears the previous iteration's pid file so a stale pid is never read.
    std::filesystem::remove(root_ / "ws" / "exec.pid");
    ExecRequest req;
    req.argv = argv;
    // 1 MiB of input, more than the pipe can hold, so the write meets the closed read end and gets
    // EPIPE. SetUp's `process_startup` turns that into an error instead of a kill.
    req.stdin = std::string(1 << 20, 'x');
    req.timeout_secs = 60;
    auto began = std::chrono::steady_clock::now();
    auto out = run(backend_->exec(h, req));
    ASSERT_FALSE(out) << argv.front();
    EXPECT_EQ(out.error().to_string(),
              "spawn/exec failed: write exec stdin: Broken pipe (os error 32)");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    // `true` writes no pid file, so there is nothing more to check for it.
    if (argv.front() == "true")
      continue;
    const pid_t pid = std::stoi(read_file(root_ / "ws" / "exec.pid"));
    int fd = pidfd_of(pid);
    // Already reaped (pidfd_open fails) or about to be: either way it no longer runs.
    if (fd >= 0) {
      EXPECT_TRUE(ended_within(fd, 10s));
      ::close(fd);
    }
  }
}

TEST_F(ProcessBackendTest, ExecWithADeadlineTheClockCannotHoldHasNone) {
  auto h = running_sleeper();
  ExecRequest req;
  req.argv = {"sh", "-c", "echo done"};
  // The largest u64 second count; the exec must still run and finish normally instead of timing
  // out.
  req.timeout_secs = std::numeric_limits<std::uint64_t>::max();
  auto out = exec_ok(*backend_, h, req);
  EXPECT_EQ(out.stdout, "done\n");
  EXPECT_FALSE(out.timed_out);
}

TEST_F(ProcessBackendTest, ExecOfAMissingProgramIsASpawnError) {
  auto h = running_sleeper();
  auto out = run(backend_->exec(h, ExecRequest{std::nullopt, {"./no-such-tool"}, {}, {}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "spawn/exec failed: spawn exec: No such file or directory (os error 2)");
}

// Checks that cancelling an exec in the middle kills the command it started.
TEST_F(ProcessBackendTest, AbandonedExecKillsItsCommand) {
  auto h = running_sleeper();
  const auto started = root_ / "ws" / "started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ExecRequest req;
  req.argv = {"sh", "-c", "echo $$ > started; exec sleep 300"};

  // The caller gives up on the exec as soon as the command has announced itself.
  std::string announced;
  auto give_up = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A timer set to expire at the maximum time point only ends when cancelled, so it works as a
    // one-shot signal.
    asio::steady_timer announced_signal(ex, asio::steady_timer::time_point::max());
    // Opening the fifo blocks until the command writes its pid, so the read runs on its own thread
    // and the io_context stays free to drive the exec.
    std::thread reader([&] {
      announced = read_file(started);
      // The cancel is posted to the executor so the timer is only touched from the context's own
      // thread.
      asio::post(ex, [&] { announced_signal.cancel(); });
    });
    (void)co_await announced_signal.async_wait(asio::as_tuple(asio::use_awaitable));
    reader.join();
  };
  using namespace asio::experimental::awaitable_operators;
  auto race = [&]() -> asio::awaitable<int> {
    // The `||` operator finishes with whichever side completes first and cancels the other. Index
    // 1 means `give_up` won, so the exec was abandoned while its command ran.
    auto r = co_await (backend_->exec(h, req) || give_up());
    co_return static_cast<int>(r.index());
  };
  ASSERT_EQ(run(race()), 1);
  const pid_t pid = std::stoi(announced);
  // A negative result means the command was already reaped. Otherwise the pidfd must show it
  // ending within the bound.
  int fd = pidfd_of(pid);
  if (fd >= 0) {
    EXPECT_TRUE(ended_within(fd, 10s));
    ::close(fd);
  }
}

}  // namespace
}  // namespace ostreld::sandbox
