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

#include <boost/asio/awaitable.hpp>

#include "ostreld/audit/audit.hpp"
#include "ostreld/config/config.hpp"
#include "ostreld/core/error.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/ostreld/cli.hpp"
#include "ostreld/sandbox/sandbox.hpp"

namespace ostreld {

/// How a session that did not fail ended.
enum class SessionEnd : std::uint8_t {
  /// The session saw the shutdown signal itself; the run loop ends.
  Shutdown = 0,
  /// The connection went down (or, on the dev path, a heartbeat could not be sent); the run
  /// loop reconnects after the delay.
  TunnelDown = 1,
};

/// The outcome of one pass of the run loop.
using SessionResult = std::expected<SessionEnd, core::DaemonError>;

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

/// Completes when the process should shut down: on the next SIGTERM or SIGINT that arrives
/// after the call began listening. Every call makes listeners of its own. When the SIGTERM
/// listener cannot be installed it logs an ERROR and completes at once; when the SIGINT one
/// cannot, it completes at once without a log line. Cancelling it removes its listeners.
boost::asio::awaitable<void> shutdown_signal();

/// What the session loop runs on each pass, injectable so the loop can be driven without a
/// relay, signals or real delays.
struct SessionLoopSteps {
  /// One session; made anew for every pass.
  std::function<boost::asio::awaitable<SessionResult>()> session;
  /// The pass's shutdown future; made anew for every pass and raced against the session.
  std::function<boost::asio::awaitable<void>()> shutdown;
  /// Waits out the reconnect delay; not raced against anything.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};

/// The reconnect loop: races each pass's session against its shutdown future; after a session
/// that ended with `TunnelDown` or an error it logs the event with `backoff_secs`, sleeps the
/// delay and doubles it (capped at 30 s, never reset). Returns when shutdown wins the race or
/// the session itself ends with `SessionEnd::Shutdown`. The losing branch of a race is
/// cancelled.
boost::asio::awaitable<void> run_session_loop(SessionLoopSteps steps);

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
/// processes still in its table) and the audit log (closing its file).
class Supervisor {
 public:
  /// Validates `config`, loads the identity (or generates one in memory with a WARN when the
  /// key file's metadata cannot be read), creates the process backend and opens the audit log,
  /// then logs "supervisor initialized".
  static std::expected<std::unique_ptr<Supervisor>, core::DaemonError> create(
      config::Config config);

  /// The auto-update decision, then the session loop until shutdown; consumes the supervisor,
  /// which is destroyed before this returns.
  static boost::asio::awaitable<void> run(std::unique_ptr<Supervisor> self);

  /// One pass: the dev relay session when `uses_dev_relay`, else the relay session.
  boost::asio::awaitable<SessionResult> run_session();

  /// The in-process dev relay session: dev handshake over an in-memory pipe, then heartbeats
  /// on the interval, each appended to the audit log, until shutdown or a failed send.
  boost::asio::awaitable<SessionResult> run_dev_session();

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
};

/// The body of `ostreld run`: loads the configuration from `config_path`, applies the
/// `--relay-url` and `--dev` overrides (validating again when one is given), creates the data
/// directory, takes the pid lock and writes the pid, builds the `Supervisor` and runs it.
/// Returns success only after an orderly shutdown; errors come only from start-up, and the
/// lock is released on every road out once taken.
boost::asio::awaitable<std::expected<void, core::DaemonError>> run_supervisor(
    std::filesystem::path config_path, RunArgs args);

}  // namespace ostreld
