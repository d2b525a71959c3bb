#pragma once
// One session with the real relay: connection and authentication, the control stream with its
// heartbeats and acknowledgements, the workspaces the relay opens and closes, and the teardown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ostreld/config/config.hpp"
#include "ostreld/core/async.hpp"
#include "ostreld/core/ids.hpp"
#include "ostreld/ostreld/session.hpp"
#include "ostreld/sandbox/sandbox.hpp"
#include "ostreld/tunnel/frame_io.hpp"
#include "ostreld/tunnel/mux.hpp"

namespace ostreld {

/// The shell command every relay-opened workspace runs (92 bytes): a loopback HTTP file server
/// on the port in `PORT`, serving its work directory.
inline constexpr std::string_view WORKSPACE_COMMAND =
    "exec python3 -m http.server \"${PORT:-8080}\" --bind 127.0.0.1 2>/dev/null || exec sleep "
    "86400";

/// The control stream's write half behind an asynchronous mutex. Every writer encodes its
/// message first and holds the lock for exactly one frame (write and flush).
struct ControlWriter {
  explicit ControlWriter(tunnel::WriteHalf<tunnel::MuxStream> half) : half(std::move(half)) {}
  core::AsyncMutex mutex;
  tunnel::WriteHalf<tunnel::MuxStream> half;
};

/// What the heartbeat task is started with.
struct HeartbeatInput {
  /// The daemon id the relay assigned in the session handshake.
  core::DaemonId daemon;
  /// The configured organisation, or "unenrolled".
  core::OrgId org;
  std::string version;
  core::Tier tier = core::Tier::Process;
  /// The tick period (never 0); the configured seconds through `core::saturating_secs`.
  std::chrono::steady_clock::duration period{std::chrono::seconds(15)};
  std::shared_ptr<ControlWriter> writer;
  /// The wall clock in unix seconds; `now_unix_secs` unless a test steers it.
  std::function<std::int64_t()> clock;
};

/// Sends a heartbeat (status online, metrics zero) on every tick of a `TickGrid`: the first at
/// once, then one period apart, catching up on ticks missed while a send was held up. Ends,
/// logging a WARN, when a heartbeat cannot be encoded or sent; the session is not told. Aborting
/// it ends it silently, a send it gives up on included.
boost::asio::awaitable<void> heartbeat_task(HeartbeatInput input);

/// Sends one `workspace_opened` acknowledgement on the control stream. A send still waiting (for
/// the writer's lock or for room on the stream) when `shutdown` is raised is given up. Failures
/// are logged and otherwise ignored; a send given up on, or cancelled with the caller, is not a
/// failure and logs nothing.
boost::asio::awaitable<void> send_workspace_opened(ControlWriter& writer,
                                                   const core::Latch& shutdown,
                                                   const core::Uuid& workspace, bool ok,
                                                   std::optional<std::string> reason);

/// Builds the sandbox spec of a relay-opened workspace served on `port`.
sandbox::SandboxSpec workspace_spec(const config::Config& config, const core::Uuid& workspace,
                                    std::uint16_t port);

/// The control loop and teardown over an already connected multiplexer: opens the control
/// stream, makes the session's table, starts the acceptor and the heartbeat task, dispatches
/// control messages until shutdown or the end of the control stream, then tears down.
/// `assigned_daemon` is the relay-assigned id the heartbeats carry. A raised `shutdown`, or a
/// cancellation of the caller, ends the loop with `Shutdown` at its next wait (or at once when a
/// wait is running) without a log line; the teardown then runs as far as the caller lets it.
boost::asio::awaitable<SessionResult> serve_relay_session(SessionContext context,
                                                          std::shared_ptr<tunnel::Mux> mux,
                                                          core::DaemonId assigned_daemon);

/// One session with the relay: refuses without an enrolled daemon id, connects and
/// authenticates, audits "tunnel.auth", then `serve_relay_session`. `TunnelDown` when the
/// handshake fails or the control stream ends; `Shutdown` when the shutdown was raised (or the
/// caller cancelled) during the session, the connection and handshake included: a connection
/// given up on that way logs nothing.
boost::asio::awaitable<SessionResult> run_relay_session(SessionContext context);

}  // namespace ostreld
