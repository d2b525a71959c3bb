#pragma once
// The `run` command: start-up, the single-instance lock, the state every session borrows, the
// reconnect loop with its backoff and the orderly shutdown on SIGTERM or SIGINT.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ostreld/audit/audit.hpp"
#include "ostreld/config/config.hpp"
#include "ostreld/core/async.hpp"
#include "ostreld/core/error.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/ostreld/cli.hpp"
#include "ostreld/ostreld/session.hpp"
#include "ostreld/sandbox/sandbox.hpp"

namespace ostreld {

/// The reconnect delay: whole seconds and nanoseconds, from 1 s up to 30 s.
struct Backoff {
  std::uint64_t secs = 1;
  std::uint32_t nanos = 0;

  /// The delay of the first pass: 1 s.
  static constexpr Backoff initial() { return Backoff{1, 0}; }
  /// The largest delay: 30 s.
  static constexpr Backoff max() { return Backoff{30, 0}; }

  /// Twice this delay (nanoseconds carried into the seconds), replaced by `max()` when larger.
  Backoff doubled() const;
  std::chrono::nanoseconds duration() const;

  friend bool operator==(const Backoff&, const Backoff&) = default;
};

/// The single-instance lock: the pid file, open read-write, holding an exclusive `flock`.
/// While a `PidLock` holds a descriptor, that descriptor holds `LOCK_EX`; destruction unlocks
/// and closes it. The file itself is never deleted.
class PidLock {
 public:
  /// Creates the parent directories, opens (or creates, mode 0666 before the umask) the file
  /// without truncating and locks it without waiting. A lock held elsewhere gives
  /// `DaemonError::already_running()`, any other failure `DaemonError::io`; in both cases the
  /// file is closed again.
  static std::expected<PidLock, core::DaemonError> acquire(const std::filesystem::path& path);

  /// Replaces the file's content with this process's id in decimal and "\n". On failure the
  /// lock is released (unlocked and closed) and `DaemonError::io` returned.
  std::expected<void, core::DaemonError> write_pid();

  /// Unlocks and closes now; later calls and the destructor do nothing.
  void release() noexcept;

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return fd_ >= 0; }

  PidLock(PidLock&& other) noexcept;
  PidLock& operator=(PidLock&& other) noexcept;
  PidLock(const PidLock&) = delete;
  PidLock& operator=(const PidLock&) = delete;
  ~PidLock();

 private:
  PidLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
};

/// SIGTERM and SIGINT for the whole of one run: one listener for both, installed once before
/// the first session and kept until the run ends, whose first delivery raises a latch that stays
/// raised. Every wait of the run loop and of its sessions races that latch, so a signal is never
/// lost, whatever the loop is doing when it comes: a session, the reconnect delay, or the step
/// between two waits.
class ShutdownSignal {
 public:
  ShutdownSignal();
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  /// Installs the listeners on `ex` (once; later calls do nothing). When the SIGTERM listener
  /// cannot be installed it logs ERROR "failed to install SIGTERM handler; treating as
  /// shutdown" and raises the latch; when the SIGINT one cannot, it raises the latch without a
  /// log line. Destruction removes the listeners.
  void listen(const boost::asio::any_io_executor& ex);

  /// Raises the latch as a signal does.
  void request();

  /// The latch the signals raise.
  const core::Latch& latch() const { return *latch_; }

 private:
  struct Listener;
  // Shared with the listener's pending completion, which may run after this object is gone.
  std::shared_ptr<core::Latch> latch_;
  std::unique_ptr<Listener> listener_;
};

/// What the session loop runs on each pass, injectable so the loop can be driven without a
/// relay, signals or real delays.
struct SessionLoopSteps {
  /// One session; made anew for every pass.
  std::function<boost::asio::awaitable<SessionResult>()> session;
  /// Waits out the reconnect delay.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};

/// The reconnect loop: runs one session per pass; after a session that ended with `TunnelDown`
/// or an error it logs the event with `backoff_secs`, sleeps the delay and doubles it (capped at
/// 30 s, never reset). Both the session and the sleep race `shutdown`: once it is raised the
/// loop returns at once, the session or sleep of the moment cancelled and whatever it reported
/// dropped without a log line. Returns as well when a session itself ends with
/// `SessionEnd::Shutdown`. A `shutdown` raised before the call runs no session.
boost::asio::awaitable<void> run_session_loop(SessionLoopSteps steps, const core::Latch& shutdown);

/// Whether a configuration takes the in-process dev relay: `dev` is true or `relay_url` begins
/// with "mock://" (case-sensitive).
bool uses_dev_relay(const config::Config& config);

/// The three outcomes of the auto-update decision.
enum class AutoUpdateDecision : std::uint8_t { Disabled, SkippedDev, Enabled };

/// Decides once whether the periodic self-update task runs, and logs the decision line.
/// `auto_update` false wins over the dev test.
AutoUpdateDecision decide_auto_update(const config::Config& config);

/// The state of one `run`, lent to every session. Destruction drops, in this order, the
/// configuration, the identity (its secret bytes wiped), the backend (which kills the sandbox
/// processes still in its table), the audit log (closing its file) and last the shutdown
/// listener, so that a signal during the drop is still taken.
class Supervisor {
 public:
  /// Validates `config`, loads the identity (or generates one in memory with a WARN when the
  /// key file's metadata cannot be read), creates the process backend and opens the audit log,
  /// then logs "supervisor initialized". Relay connections run on `connection`'s io_context.
  static std::expected<std::unique_ptr<Supervisor>, core::DaemonError> create(
      config::Config config, boost::asio::any_io_executor connection);

  /// Starts listening for SIGTERM and SIGINT, makes the auto-update decision, then runs the
  /// session loop until shutdown; consumes the supervisor, which is destroyed before this
  /// returns.
  static boost::asio::awaitable<void> run(std::unique_ptr<Supervisor> self);

  /// One pass: the dev relay session when `uses_dev_relay`, else the relay session.
  boost::asio::awaitable<SessionResult> run_session();

  /// The in-process dev relay session: dev handshake over an in-memory pipe, then heartbeats
  /// on the interval, each appended to the audit log, until shutdown or a failed send.
  boost::asio::awaitable<SessionResult> run_dev_session();

  /// What a session borrows: the configuration, identity, backend, audit log and the shutdown
  /// latch, all living as long as the supervisor.
  SessionContext session_context();

  const config::Config& config() const { return *config_; }
  const core::Identity& identity() const { return *identity_; }
  sandbox::SandboxBackend& backend() { return *backend_; }
  audit::AuditLog& audit() { return *audit_; }

  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

 private:
  Supervisor() = default;

  std::unique_ptr<config::Config> config_;
  std::unique_ptr<core::Identity> identity_;
  std::unique_ptr<sandbox::SandboxBackend> backend_;
  std::unique_ptr<audit::AuditLog> audit_;
  boost::asio::any_io_executor connection_;
  std::unique_ptr<ShutdownSignal> shutdown_ = std::make_unique<ShutdownSignal>();
};

/// The body of `ostreld run`: loads the configuration from `config_path`, applies the
/// `--relay-url` and `--dev` overrides (validating again when one is given), creates the data
/// directory, takes the pid lock and writes the pid, builds the `Supervisor` and runs it.
/// Returns success only after an orderly shutdown; errors come only from start-up, and the
/// lock is released on every road out once taken. Relay connections run on `connection`'s
/// io_context.
boost::asio::awaitable<std::expected<void, core::DaemonError>> run_supervisor(
    std::filesystem::path config_path, RunArgs args, boost::asio::any_io_executor connection);

}  // namespace ostreld
