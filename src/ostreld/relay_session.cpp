#include "ostreld/ostreld/relay_session.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostreld/core/cancellation.hpp"
#include "ostreld/core/clock.hpp"
#include "ostreld/core/error.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/core/race.hpp"
#include "ostreld/core/version.hpp"
#include "ostreld/ostreld/data_streams.hpp"
#include "ostreld/ostreld/heartbeat.hpp"
#include "ostreld/platform/loopback_port.hpp"
#include "ostreld/tunnel/relay.hpp"
#include "ostreld/wsproto/control.hpp"

namespace ostreld {
namespace {

namespace asio = boost::asio;
using core::DaemonError;
using core::LogField;
using wsproto::ControlMessage;

constexpr std::string_view TARGET = core::SUPERVISOR_LOG_TARGET;

// How long a session's teardown waits for its data streams to end once they are aborted.
constexpr auto STREAMS_STOP_BOUND = std::chrono::seconds(2);

static_assert(WORKSPACE_COMMAND.size() == 92);

std::string tier_text(const sandbox::SandboxBackend& backend) {
  return std::string(core::Tier::from_backend_index(backend.tier()).debug_name());
}

// Writes one already encoded frame under the writer's lock. A wait for the lock that is
// cancelled fails like a cancelled write, as a value.
asio::awaitable<std::expected<void, tunnel::TunnelError>> write_control(ControlWriter& writer,
                                                                        const wsproto::Frame& f) {
  auto guard = co_await writer.mutex.lock();
  if (!guard)
    co_return std::unexpected(
        tunnel::TunnelError(tunnel::io_error_from(asio::error::operation_aborted)));
  co_return co_await tunnel::write_frame(writer.half, f);
}

// Stops a workspace's sandbox and destroys it; a failure of either is logged under its own
// message, and the destroy is tried whatever the stop gave.
asio::awaitable<void> stop_and_destroy(sandbox::SandboxBackend& backend,
                                       const sandbox::SandboxHandle& handle,
                                       const core::Uuid& workspace, std::string_view stop_failed,
                                       std::string_view destroy_failed) {
  if (auto stopped = co_await backend.stop(handle); !stopped)
    OSTRELD_WARN(TARGET, stop_failed, LogField{"workspace", workspace.to_string()},
                 LogField{"error", stopped.error().to_string()});
  if (auto destroyed = co_await backend.destroy(handle); !destroyed)
    OSTRELD_WARN(TARGET, destroy_failed, LogField{"workspace", workspace.to_string()},
                 LogField{"error", destroyed.error().to_string()});
}

// A control stream that failed because its connection ended names why the connection ended (the
// relay's GoAway, a protocol violation, a failed transport) before the stream's own error, which
// alone says only that the connection went.
std::string control_read_error(const tunnel::Mux& mux, const tunnel::TunnelError& error) {
  const auto reason = mux.close_reason();
  if (!reason || reason->kind() == yamux::YamuxError::Kind::Closed)
    return error.to_string();
  return reason->to_string() + ": " + error.to_string();
}

class ControlSession {
 public:
  ControlSession(SessionContext context, std::shared_ptr<WorkspaceTable> table,
                 std::shared_ptr<ControlWriter> writer)
      : ctx_(context), table_(std::move(table)), writer_(std::move(writer)) {}

  asio::awaitable<void> dispatch(const ControlMessage& message) {
    if (auto* open = std::get_if<ControlMessage::OpenWorkspace>(&message.kind)) {
      co_await open_workspace(open->workspace);
    } else if (auto* close = std::get_if<ControlMessage::CloseWorkspace>(&message.kind)) {
      co_await close_workspace(close->workspace);
    } else if (auto* ping = std::get_if<ControlMessage::Ping>(&message.kind)) {
      OSTRELD_DEBUG(TARGET, "control-stream ping from relay",
                    LogField{"ts", std::to_string(ping->ts)});
    } else {
      OSTRELD_WARN(TARGET, "ignoring unexpected daemon->relay message from relay",
                   LogField{"op", std::string(message.op())});
    }
  }

 private:
  asio::awaitable<void> open_workspace(const core::Uuid& workspace) {
    const std::string id = workspace.to_string();
    bool already_open = false;
    bool at_cap = false;
    {
      auto locked = co_await table_->lock();
      if (!locked)
        co_return;
      already_open = (*locked)->contains(workspace);
      at_cap = !already_open && (*locked)->size() >= ctx_.config.max_workspaces;
    }
    if (already_open) {
      co_await send_workspace_opened(*writer_, ctx_.shutdown, workspace, true, std::nullopt);
      co_return;
    }
    if (at_cap) {
      OSTRELD_WARN(TARGET, "workspace cap reached; refusing open", LogField{"workspace", id},
                   LogField{"cap", std::to_string(ctx_.config.max_workspaces)});
      co_await send_workspace_opened(*writer_, ctx_.shutdown, workspace, false,
                                     "workspace cap reached");
      co_return;
    }
    auto port = platform::pick_loopback_port();
    if (!port) {
      OSTRELD_WARN(TARGET, "no free local port for workspace", LogField{"workspace", id});
      co_await send_workspace_opened(*writer_, ctx_.shutdown, workspace, false,
                                     "no free local port");
      co_return;
    }
    auto spec = workspace_spec(ctx_.config, workspace, *port);
    std::optional<std::string> failure;
    auto handle = co_await ctx_.backend.create(spec);
    if (!handle) {
      failure = handle.error().to_string();
    } else if (auto started = co_await ctx_.backend.start(*handle); !started) {
      failure = started.error().to_string();
      (void)co_await ctx_.backend.destroy(*handle);
    }
    if (failure) {
      OSTRELD_WARN(TARGET, "failed to bring up workspace", LogField{"workspace", id},
                   LogField{"error", *failure});
      audit::audit_workspace(ctx_.audit, "workspace.open", workspace, false, *failure);
      co_await send_workspace_opened(*writer_, ctx_.shutdown, workspace, false, *failure);
      co_return;
    }
    OSTRELD_INFO(TARGET, "workspace opened on relay request", LogField{"workspace", id},
                 LogField{"port", std::to_string(*port)},
                 LogField{"tier", tier_text(ctx_.backend)});
    audit::audit_workspace(ctx_.audit, "workspace.open", workspace, true, std::nullopt);
    {
      auto locked = co_await table_->lock();
      if (!locked)
        co_return;
      (*locked)->insert_or_assign(workspace, WorkspaceEntry{*handle, *port});
    }
    co_await send_workspace_opened(*writer_, ctx_.shutdown, workspace, true, std::nullopt);
  }

  asio::awaitable<void> close_workspace(const core::Uuid& workspace) {
    const std::string id = workspace.to_string();
    std::optional<WorkspaceEntry> entry;
    {
      auto locked = co_await table_->lock();
      if (!locked)
        co_return;
      if (auto it = (*locked)->find(workspace); it != (*locked)->end()) {
        entry = std::move(it->second);
        (*locked)->erase(it);
      }
    }
    if (!entry) {
      OSTRELD_DEBUG(TARGET, "close for unknown/closed workspace; no-op", LogField{"workspace", id});
      co_return;
    }
    co_await stop_and_destroy(ctx_.backend, entry->handle, workspace, "stop failed",
                              "destroy failed");
    OSTRELD_INFO(TARGET, "workspace closed on relay request", LogField{"workspace", id});
    audit::audit_workspace(ctx_.audit, "workspace.close", workspace, true, std::nullopt);
  }

  SessionContext ctx_;
  std::shared_ptr<WorkspaceTable> table_;
  std::shared_ptr<ControlWriter> writer_;
};

}  // namespace

sandbox::SandboxSpec workspace_spec(const config::Config& config, const core::Uuid& workspace,
                                    std::uint16_t port) {
  sandbox::SandboxSpec spec;
  spec.name = "scratch";
  spec.argv = {"/bin/sh", "-c", std::string(WORKSPACE_COMMAND)};
  spec.work_dir = config.data_dir / "workspaces" / workspace.to_string();
  spec.workspace = workspace;
  spec.env = {{"PORT", std::to_string(port)}};
  spec.mem_bytes = config.per_ws_mem_bytes;
  spec.cpus = config.per_ws_cpus;
  return spec;
}

asio::awaitable<void> send_workspace_opened(ControlWriter& writer, const core::Latch& shutdown,
                                            const core::Uuid& workspace, bool ok,
                                            std::optional<std::string> reason) {
  ControlMessage message{ControlMessage::WorkspaceOpened{workspace, ok, std::move(reason)}};
  auto frame = message.to_frame();
  if (!frame) {
    OSTRELD_WARN(TARGET, "encode WorkspaceOpened ack failed",
                 LogField{"workspace", workspace.to_string()},
                 LogField{"error", frame.error().to_string()});
    co_return;
  }
  // A relay that reads nothing holds the write up for as long as it likes; the shutdown does
  // not wait for it.
  auto sent = co_await core::unless_latched(shutdown, write_control(writer, *frame));
  if (sent && !*sent) {
    OSTRELD_WARN(TARGET, "send WorkspaceOpened ack failed",
                 LogField{"workspace", workspace.to_string()},
                 LogField{"error", sent->error().to_string()});
  }
}

asio::awaitable<void> heartbeat_task(HeartbeatInput input) {
  // Aborted at the session's teardown: the waits it was in end with errors, which say nothing
  // about the tunnel.
  co_await core::cancellation_as_value();
  const HeartbeatSend send = [&input]() -> asio::awaitable<std::expected<void, HeartbeatFailure>> {
    const std::int64_t ts = input.clock ? input.clock() : core::now_unix_secs();
    auto frame =
        ControlMessage{make_heartbeat(input.daemon, input.org, input.tier, input.version, ts)}
            .to_frame();
    if (!frame) {
      OSTRELD_WARN(TARGET, "encode heartbeat failed", LogField{"error", frame.error().to_string()});
      co_return std::unexpected(HeartbeatFailure{frame.error().to_string(), true});
    }
    auto sent = co_await write_control(*input.writer, *frame);
    if (!sent)
      co_return std::unexpected(HeartbeatFailure{sent.error().to_string(), false});
    co_return std::expected<void, HeartbeatFailure>{};
  };
  // The session is not told of a failure: it ends only with its control stream.
  (void)co_await send_heartbeats(input.period, nullptr, send);
}

asio::awaitable<SessionResult> serve_relay_session(SessionContext context,
                                                   std::shared_ptr<tunnel::Mux> mux,
                                                   core::DaemonId assigned_daemon) {
  // Errors are values here, a cancellation's too: a cancelled wait returns, and the session
  // then ends as for a shutdown.
  co_await core::cancellation_as_value();
  // The connection ends with the session, last, however the session ends (abandoned too): the
  // driver alone would keep it for as long as the relay does, unread.
  struct CloseConnection {
    std::shared_ptr<tunnel::Mux> mux;
    ~CloseConnection() { mux->close(); }
  } const close_connection{mux};
  auto control = co_await mux->open_stream();
  if (!control) {
    if (co_await stopping(context))
      co_return SessionEnd::Shutdown;
    co_return std::unexpected(
        DaemonError::context("open control stream", control.error().to_string()));
  }

  auto table = std::make_shared<WorkspaceTable>();
  const std::int64_t session_up = core::now_unix_secs();
  auto io = core::runtime_executor(co_await asio::this_coro::executor);

  // The acceptor and every data-stream handler it starts: all of them end before the connection
  // is let go. The acceptor runs where the connection does: each stream the relay opens is then
  // taken, and its handler started, without a hand-off to another thread and back.
  auto streams = std::make_shared<core::TaskGroup>();
  streams->enter(mux->executor(),
                 accept_data_streams(mux, table, streams, std::string(core::VERSION), session_up));

  auto [read_half, write_half] = tunnel::split(std::move(*control));
  auto writer = std::make_shared<ControlWriter>(std::move(write_half));

  core::Task<void> heartbeat =
      core::spawn(io, heartbeat_task(HeartbeatInput{
                          .daemon = assigned_daemon,
                          .org = heartbeat_org(context.config),
                          .version = std::string(core::VERSION),
                          .tier = core::Tier::from_backend_index(context.backend.tier()),
                          .period = core::saturating_secs(context.config.heartbeat_interval_secs),
                          .writer = writer,
                          .clock = {},
                      }));

  ControlSession session(context, table, writer);
  SessionEnd end = SessionEnd::TunnelDown;
  for (;;) {
    // A shutdown that came while a message was being handled (a slow workspace start, say)
    // found no wait to end; it is noticed here, before the next read.
    if (co_await stopping(context)) {
      end = SessionEnd::Shutdown;
      break;
    }
    auto event = co_await core::unless_latched(context.shutdown, tunnel::read_frame(read_half));
    if (!event) {
      end = SessionEnd::Shutdown;
      break;
    }
    auto& frame = *event;
    if (!frame) {
      OSTRELD_WARN(TARGET, "control stream read error; treating tunnel as down",
                   LogField{"error", control_read_error(*mux, frame.error())});
      break;
    }
    if (!*frame) {
      OSTRELD_INFO(TARGET, "relay closed the control stream");
      break;
    }
    auto message = ControlMessage::from_json((*frame)->payload);
    if (!message) {
      auto error =
          DaemonError::context("decode relay control message", message.error().to_string());
      OSTRELD_WARN(TARGET, "control dispatch failed", LogField{"error", error.to_string()});
      continue;
    }
    co_await session.dispatch(*message);
  }

  // Teardown: the heartbeat first, then the workspaces, then the data streams, and the
  // connection last.
  heartbeat.abort();
  std::vector<std::pair<core::Uuid, WorkspaceEntry>> open;
  if (auto locked = co_await table->lock()) {
    for (auto& [id, entry] : **locked)
      open.emplace_back(id, std::move(entry));
    (*locked)->clear();
  }
  for (auto& [id, entry] : open)
    co_await stop_and_destroy(context.backend, entry.handle, id, "stop on session end failed",
                              "destroy on session end failed");
  heartbeat.detach();
  writer.reset();
  table.reset();
  { auto gone = std::move(read_half); }
  // No new stream is taken, those in flight are aborted, and the connection goes once they have
  // ended: a handler left running would keep its stream, and the connection under it, open past
  // the session. One that ignores its abort holds the teardown up for the bound only.
  streams->abort();
  (void)co_await streams->wait_for(STREAMS_STOP_BOUND);
  co_return end;
}

asio::awaitable<SessionResult> run_relay_session(SessionContext context) {
  co_await core::cancellation_as_value();
  const config::Config& config = context.config;
  if (!config.daemon_id) {
    co_return std::unexpected(DaemonError::config(
        "no enrolled daemon id; run `ostreld enroll` before connecting to a relay"));
  }
  if (co_await stopping(context))
    co_return SessionEnd::Shutdown;
  // Neither the connection nor the handshake has a time limit: a relay that accepts and never
  // answers holds them for ever, so they end at the shutdown.
  auto connection = co_await core::unless_latched(
      context.shutdown, tunnel::connect_relay(config.relay_url, context.identity, *config.daemon_id,
                                              tunnel::TlsRoots::builtin(), context.connection));
  if (!connection)
    co_return SessionEnd::Shutdown;
  if (!*connection) {
    OSTRELD_WARN(TARGET, "relay session handshake failed",
                 LogField{"error", connection->error().to_string()});
    co_return SessionEnd::TunnelDown;
  }
  const tunnel::Assigned assigned = (*connection)->assigned;
  audit::audit_tunnel_auth(context.audit, assigned.daemon_id, "wss");
  OSTRELD_INFO(TARGET, "tunnel up (session handshake)",
               LogField{"daemon", assigned.daemon_id.to_string()},
               LogField{"org", assigned.org_id.to_string()}, LogField{"relay", config.relay_url});
  co_return co_await serve_relay_session(context, std::move((*connection)->mux),
                                         assigned.daemon_id);
}

}  // namespace ostreld
