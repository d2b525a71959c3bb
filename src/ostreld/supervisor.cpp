/*
 * Runs the daemon. run_supervisor loads the configuration, applies command-line overrides, takes a
 * single-instance PID file lock in the data dir and then hands a Supervisor to its run coroutine.
 * The Supervisor owns the configuration, identity, sandbox backend, audit log and shutdown signal,
 * and builds a SessionContext from them for each dev or relay session. run first installs the
 * signal listener, optionally spawns auto-update, then drives run_session_loop. That loop reruns
 * sessions with a doubling Backoff until the shutdown latch is set or a session ends with
 * Shutdown.
 */
#include "ostreld/ostreld/supervisor.hpp"

#include <unistd.h>

#include <csignal>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostreld/core/async.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/core/race.hpp"
#include "ostreld/ostreld/dev_session.hpp"
#include "ostreld/ostreld/relay_session.hpp"
#include "ostreld/platform/lock.hpp"
#include "ostreld/sandbox/process_backend.hpp"
#include "ostreld/update/auto_update.hpp"

namespace ostreld {
namespace {

namespace asio = boost::asio;
using core::DaemonError;
using core::LogField;

constexpr std::string_view TARGET = core::SUPERVISOR_LOG_TARGET;
// A relay URL starting with this prefix selects the dev session in uses_dev_relay.
constexpr std::string_view MOCK_SCHEME = "mock://";
constexpr std::uint64_t NANOS_PER_SEC = 1'000'000'000;

// as_tuple keeps a cancelled wait from throwing; the error is dropped, so the sleep simply ends
// early.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// ---- Backoff ---------------------------------------------------------------------------------

Backoff Backoff::doubled() const {
  // nanos is widened before doubling, and the carry moves whole seconds out: 1 s 600000000 ns
  // gives 3 s 200000000 ns.
  std::uint64_t n = std::uint64_t{nanos} * 2;
  Backoff next{secs * 2 + n / NANOS_PER_SEC, static_cast<std::uint32_t>(n % NANOS_PER_SEC)};
  // Compare before the doubling could overflow: anything at or above half the cap ends there.
  if (secs >= max().secs || next.secs > max().secs ||
      (next.secs == max().secs && next.nanos > max().nanos))
    return max();
  return next;
}

std::chrono::nanoseconds Backoff::duration() const {
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

// ---- PidLock ---------------------------------------------------------------------------------

std::expected<PidLock, DaemonError> PidLock::acquire(const std::filesystem::path& path) {
  // Creates parent directories, opens the lock file and tries a non-blocking exclusive lock; the
  // descriptor is closed on any lock failure.
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected(DaemonError::io(ec));
  }
  auto fd = platform::open_lock_file(path);
  if (!fd)
    return std::unexpected(DaemonError::io(fd.error()));
  if (auto ec = platform::try_lock_exclusive(*fd)) {
    platform::close_file(*fd);
    // A lock held elsewhere is reported as already running; every other failure is reported as
    // I/O.
    if (ec == std::errc::operation_would_block)
      return std::unexpected(DaemonError::already_running());
    return std::unexpected(DaemonError::io(ec));
  }
  return PidLock(path, *fd);
}

std::expected<void, DaemonError> PidLock::write_pid() {
  // The file is rewritten with this process's id and a newline; a failed write also releases the
  // lock, so the caller is left holding none.
  std::string text = std::to_string(::getpid()) + "\n";
  if (auto ec = platform::rewrite_file(fd_, text)) {
    release();
    return std::unexpected(DaemonError::io(ec));
  }
  return {};
}

void PidLock::release() noexcept {
  // An fd_ of -1 marks a released or moved-from lock, which makes release idempotent and the
  // destructor a no-op after a move.
  if (fd_ < 0)
    return;
  // A failed unlock is harmless: closing the last descriptor of the open file description
  // drops the lock anyway.
  (void)platform::unlock_file(fd_);
  platform::close_file(fd_);
  fd_ = -1;
}

// The source is left at -1, so only one object ever releases the descriptor.
PidLock::PidLock(PidLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

PidLock& PidLock::operator=(PidLock&& other) noexcept {
  // Self-assignment does nothing; otherwise the held lock is released before the other's is taken.
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PidLock::~PidLock() {
  release();
}

// ---- Signals ---------------------------------------------------------------------------------

struct ShutdownSignal::Listener {
  explicit Listener(const asio::any_io_executor& ex) : signals(ex) {}
  asio::signal_set signals;
};

// The latch is shared so the signal handler keeps its own reference and can still set it if this
// object is gone.
ShutdownSignal::ShutdownSignal() : latch_(std::make_shared<core::Latch>()) {}

ShutdownSignal::~ShutdownSignal() = default;

void ShutdownSignal::listen(const asio::any_io_executor& ex) {
  // A second call is ignored, which keeps one signal_set and one wait.
  if (listener_)
    return;
  listener_ = std::make_unique<Listener>(ex);
  boost::system::error_code ec;
  listener_->signals.add(SIGTERM, ec);
  // If either handler cannot be installed the latch is set at once, so the run ends instead of
  // continuing without that signal.
  if (ec) {
    OSTRELD_ERROR(TARGET, "failed to install SIGTERM handler; treating as shutdown",
                  LogField{"error", ec.message()});
    latch_->set();
    return;
  }
  listener_->signals.add(SIGINT, ec);
  if (ec) {
    latch_->set();
    return;
  }
  // One wait for the life of the run: the set queues a signal that comes while no wait runs,
  // and the latch keeps it once taken, for every wait that starts later. After the first
  // delivery the listeners stay installed, so a second signal is absorbed, not fatal.
  listener_->signals.async_wait([latch = latch_](const boost::system::error_code& error, int) {
    // An error, such as the wait being aborted when the signal_set is destroyed, leaves the latch
    // untouched.
    if (!error)
      latch->set();
  });
}

void ShutdownSignal::request() {
  latch_->set();
}

// ---- Session loop ----------------------------------------------------------------------------

asio::awaitable<void> run_session_loop(SessionLoopSteps steps, const core::Latch& shutdown) {
  // The delay starts at initial() and doubles after every session that ends without Shutdown,
  // whether it dropped or failed; nothing in the loop resets it.
  Backoff delay = Backoff::initial();
  for (;;) {
    // unless_latched yields nothing when the latch wins, which ends the loop at once; otherwise it
    // carries the session's end or its error.
    auto result = co_await core::unless_latched(shutdown, steps.session());
    if (!result)
      co_return;
    if (*result) {
      if (**result == SessionEnd::Shutdown)
        co_return;
      OSTRELD_WARN(TARGET, "tunnel down; reconnecting",
                   LogField{"backoff_secs", std::to_string(delay.secs)});
    } else {
      OSTRELD_ERROR(TARGET, "session error; retrying",
                    LogField{"error", result->error().to_string()},
                    LogField{"backoff_secs", std::to_string(delay.secs)});
    }
    // The sleep also races the latch, so a signal during backoff ends the loop without starting
    // another session.
    if (!co_await core::unless_latched(shutdown, steps.sleep(delay.duration())))
      co_return;
    delay = delay.doubled();
  }
}

// ---- Decisions -------------------------------------------------------------------------------

bool uses_dev_relay(const config::Config& config) {
  return config.dev || std::string_view(config.relay_url).starts_with(MOCK_SCHEME);
}

AutoUpdateDecision decide_auto_update(const config::Config& config) {
  // Disabled is checked before dev, so a disabled configuration reports Disabled even on a mock
  // relay.
  if (!config.auto_update) {
    OSTRELD_INFO(TARGET, "auto-update disabled (config.auto_update = false)");
    return AutoUpdateDecision::Disabled;
  }
  if (uses_dev_relay(config)) {
    OSTRELD_INFO(TARGET, "auto-update skipped in dev (mock/--dev relay)");
    return AutoUpdateDecision::SkippedDev;
  }
  OSTRELD_INFO(TARGET, "auto-update enabled; periodic self-update task started",
               LogField{"manifest", config.update_manifest_url},
               LogField{"interval_secs", std::to_string(config.update_check_interval_secs)});
  return AutoUpdateDecision::Enabled;
}

// ---- Supervisor ------------------------------------------------------------------------------

std::expected<std::unique_ptr<Supervisor>, DaemonError> Supervisor::create(
    config::Config config, asio::any_io_executor connection) {
  if (auto valid = config.validate(); !valid)
    return std::unexpected(valid.error());

  std::unique_ptr<Supervisor> self(new Supervisor());
  self->connection_ = std::move(connection);
  std::error_code ec;
  // A missing file, or any error reading the path's status, leads to a freshly generated identity
  // that is never saved here; an existing file that fails to load is an error instead.
  auto status = std::filesystem::status(config.identity_path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    OSTRELD_WARN(TARGET,
                 "no identity key on disk; generating an ephemeral dev identity (run `ostreld "
                 "enroll` to persist a real one)",
                 LogField{"path", config.identity_path.string()});
    auto generated = core::Identity::generate();
    if (!generated)
      return std::unexpected(core::err_generate_identity(generated.error()));
    self->identity_ = std::make_unique<core::Identity>(std::move(*generated));
  } else {
    auto loaded = core::Identity::load(config.identity_path);
    if (!loaded)
      return std::unexpected(core::err_load_identity(loaded.error()));
    self->identity_ = std::make_unique<core::Identity>(std::move(*loaded));
  }

  // The backend is always the process backend, and its tier index is turned into a Tier for the
  // log line.
  self->backend_ = std::make_unique<sandbox::ProcessBackend>();

  auto audit = audit::AuditLog::open(config.audit_log_path);
  if (!audit)
    return std::unexpected(DaemonError::other("open audit log: " + audit.error().to_string()));
  self->audit_ = std::make_unique<audit::AuditLog>(std::move(*audit));

  OSTRELD_INFO(
      TARGET, "supervisor initialized",
      LogField{"tier",
               std::string(core::Tier::from_backend_index(self->backend_->tier()).debug_name())},
      LogField{"relay", config.relay_url}, LogField{"mode", std::string(config.mode.debug_name())});
  // The config is moved in last, after the log line above has read its relay URL and mode.
  self->config_ = std::make_unique<config::Config>(std::move(config));
  return self;
}

// Members are released in this explicit order: config, identity, backend, audit log, then the
// shutdown signal.
Supervisor::~Supervisor() {
  config_.reset();
  identity_.reset();
  backend_.reset();
  audit_.reset();
  shutdown_.reset();
}

// Bundles the owned members, the shutdown latch and the connection executor for one session; each
// call builds a fresh context.
SessionContext Supervisor::session_context() {
  return SessionContext{*config_, *identity_, *backend_, *audit_, shutdown_->latch(), connection_};
}

asio::awaitable<SessionResult> Supervisor::run_session() {
  // The dev check runs for every session, so each reconnect takes the same path for a given
  // config.
  if (uses_dev_relay(*config_))
    return run_dev_session();
  return run_relay_session(session_context());
}

asio::awaitable<SessionResult> Supervisor::run_dev_session() {
  return ostreld::run_dev_session(session_context());
}

// Takes ownership of the Supervisor, keeping it alive across every await until the final reset.
asio::awaitable<void> Supervisor::run(std::unique_ptr<Supervisor> self) {
  // The executor first: GCC 12 mishandles temporaries of a full-expression that also holds a
  // co_await.
  auto ex = co_await asio::this_coro::executor;
  // First of all: a signal from here on ends the run, whenever it comes.
  self->shutdown_->listen(ex);

  // A task that was never spawned stays invalid, which the check after the loop relies on.
  core::Task<void> auto_update;
  if (decide_auto_update(self->config()) == AutoUpdateDecision::Enabled) {
    auto_update =
        core::spawn(ex, update::auto_update_task(self->config().update_manifest_url,
                                                 self->config().update_check_interval_secs));
  }

  // The lambda captures self by reference; self lives in this coroutine frame until after the loop
  // finishes.
  SessionLoopSteps steps{
      .session = [&self] { return self->run_session(); },
      .sleep = sleep_for,
  };
  co_await run_session_loop(std::move(steps), self->shutdown_->latch());
  if (auto_update.valid()) {
    // The task ends at its current wait (timer or HTTP exchange); a swap or restart under way
    // is finished first. Waiting here lets it release its client while the runtime still runs.
    auto_update.abort();
    (void)co_await auto_update.join();
  }
  OSTRELD_INFO(TARGET, "supervisor shut down cleanly");
  // Destroys the Supervisor before the coroutine ends, running the destructor order above.
  self.reset();
}

asio::awaitable<std::expected<void, DaemonError>> run_supervisor(std::filesystem::path config_path,
                                                                 RunArgs args,
                                                                 asio::any_io_executor connection) {
  // A configuration that fails to load stops the run before any directory or lock is touched.
  auto loaded = config::Config::load(config_path);
  if (!loaded)
    co_return std::unexpected(loaded.error());
  config::Config config = std::move(*loaded);

  bool overridden = false;
  if (args.relay_url) {
    config.relay_url = *args.relay_url;
    overridden = true;
  }
  if (args.dev) {
    config.dev = true;
    overridden = true;
  }
  // Overrides are revalidated because they can change a configuration that loaded; without them,
  // validation still runs in Supervisor::create.
  if (overridden) {
    if (auto valid = config.validate(); !valid)
      co_return std::unexpected(valid.error());
  }

  std::error_code ec;
  // The data dir must exist before the PID file inside it can be opened.
  std::filesystem::create_directories(config.data_dir, ec);
  if (ec)
    co_return std::unexpected(DaemonError::io(ec));
  auto pid_path = config.data_dir / "ostreld.pid";

  // The lock is taken before the PID write and before the Supervisor exists, so a second instance
  // fails as already running before loading an identity or opening the audit log.
  auto lock = PidLock::acquire(pid_path);
  if (!lock)
    co_return std::unexpected(lock.error());
  if (auto written = lock->write_pid(); !written)
    co_return std::unexpected(written.error());
  OSTRELD_INFO("ostreld::commands", "single-instance lock acquired",
               LogField{"pidfile", pid_path.string()});

  auto supervisor = Supervisor::create(std::move(config), std::move(connection));
  if (!supervisor)
    co_return std::unexpected(supervisor.error());
  co_await Supervisor::run(std::move(*supervisor));
  // Released only after run has finished; on the error returns above, the PidLock destructor
  // releases it instead.
  lock->release();
  co_return std::expected<void, DaemonError>{};
}

}  // namespace ostreld
