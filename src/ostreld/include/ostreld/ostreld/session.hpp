#pragma once
// What every session of `run` shares with the run loop and with the data path: how a session
// ended, what it borrows from the supervisor, and the session's table of open workspaces.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ostreld/audit/audit.hpp"
#include "ostreld/config/config.hpp"
#include "ostreld/core/async.hpp"
#include "ostreld/core/error.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/core/ids.hpp"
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

/// What a session borrows from the supervisor for its whole life; everything here outlives it.
struct SessionContext {
  const config::Config& config;
  const core::Identity& identity;
  sandbox::SandboxBackend& backend;
  const audit::AuditLog& audit;
  /// Raised once SIGTERM or SIGINT has come. Every wait of a session races it, and a failure
  /// seen once it is raised is the shutdown's doing, never reported.
  const core::Latch& shutdown;
  /// Where the relay connection and its whole data path run: a connection thread's context in
  /// the daemon (`core::ConnectionThreads`), the caller's own in tests and tools.
  boost::asio::any_io_executor connection;
};

/// Whether the caller no longer wants what it waits for: `shutdown` (when given) is raised, or
/// the calling coroutine was cancelled (its caller gave it up, or its task was aborted; as
/// `core::this_task_cancelled`, whose rule the caller follows). Whatever a wait reported then is
/// the cancellation's doing, not a failure to report.
boost::asio::awaitable<bool> stopping(const core::Latch* shutdown);

/// `stopping` for a session: its shutdown came, or its caller gave it up.
inline boost::asio::awaitable<bool> stopping(const SessionContext& context) {
  return stopping(&context.shutdown);
}

/// One open workspace: its sandbox and the loopback port its server listens on.
struct WorkspaceEntry {
  sandbox::SandboxHandle handle;
  std::uint16_t port = 0;
};

struct UuidHash {
  std::size_t operator()(const core::Uuid& id) const noexcept;
};

/// The workspaces opened during one session, behind an asynchronous mutex. Shared by reference
/// count between the session (the only writer) and the data-stream handlers (port lookups).
class WorkspaceTable {
 public:
  using Map = std::unordered_map<core::Uuid, WorkspaceEntry, UuidHash>;

  /// The map while the lock is held; releasing the view releases the lock.
  class Locked {
   public:
    Map& operator*() const { return *map_; }
    Map* operator->() const { return map_; }

   private:
    friend class WorkspaceTable;
    Locked(core::AsyncMutex::Guard guard, Map* map) : guard_(std::move(guard)), map_(map) {}
    core::AsyncMutex::Guard guard_;
    Map* map_;
  };

  /// Waits for the lock; `Cancelled` when the wait was cancelled. Hold it only for lookups and
  /// single changes, never across I/O.
  boost::asio::awaitable<std::expected<Locked, core::Cancelled>> lock();

 private:
  core::AsyncMutex mutex_;
  Map map_;
};

}  // namespace ostreld
