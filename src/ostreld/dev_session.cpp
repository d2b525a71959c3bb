/*
 * Runs a dev-mode session against an in-process mock relay: it performs the handshake, sends
 * heartbeats on the daemon's control stream, and records them through a relay-side reader into a
 * shared registry row. `run_dev_session` connects, builds a `DevRelayRegistry` with a Provisioning
 * row, and spawns `dev_relay_reader` on the relay end of the pipe. It then sends heartbeats until
 * shutdown or a failed send. The registry's ended flag is the shared signal: it is set before the
 * reader is aborted, so the reader's last failing read exits quietly. Teardown runs in a fixed
 * order: mark ended, abort and join the reader, then close the connection and wait for the
 * multiplexers.
 */
#include "ostreld/ostreld/dev_session.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "ostreld/core/async.hpp"
#include "ostreld/core/cancellation.hpp"
#include "ostreld/core/clock.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/core/race.hpp"
#include "ostreld/core/version.hpp"
#include "ostreld/ostreld/heartbeat.hpp"
#include "ostreld/tunnel/frame_io.hpp"
#include "ostreld/tunnel/mock_relay.hpp"

namespace ostreld {
namespace {

namespace asio = boost::asio;
using core::DaemonError;
using core::LogField;

constexpr std::string_view SUPERVISOR = core::SUPERVISOR_LOG_TARGET;
constexpr std::string_view DEV_RELAY = "ostreld::dev_relay";
// How long the session's end waits for the in-process multiplexers to stop (microseconds,
// normally).
constexpr std::chrono::milliseconds DEV_TEARDOWN_BOUND{1000};

// The nonce: the bytes of two fresh version-4 UUIDs, one after the other.
std::vector<std::uint8_t> dev_nonce() {
  // Two UUIDs of 16 bytes each, concatenated, give a 32-byte nonce for the mock relay's handshake.
  std::vector<std::uint8_t> nonce;
  for (int i = 0; i < 2; ++i) {
    auto bytes = core::Uuid::new_v4().bytes();
    nonce.insert(nonce.end(), bytes.begin(), bytes.end());
  }
  return nonce;
}

}  // namespace

// ---- Registry --------------------------------------------------------------------------------

RegistryError RegistryError::no_registry_row(const core::DaemonId& daemon) {
  return {Kind::NoRegistryRow, "no registry row for daemon " + daemon.to_string()};
}

RegistryError RegistryError::field_length(std::string_view field, std::size_t want,
                                          std::size_t got) {
  // Example: field_length("fingerprint", 32, 31) yields "field `fingerprint` wrong length: want 32
  // bytes, got 31".
  return {Kind::FieldLength, "field `" + std::string(field) + "` wrong length: want " +
                                 std::to_string(want) + " bytes, got " + std::to_string(got)};
}

RegistryError RegistryError::no_org_mapping(const core::Uuid& workspace) {
  return {Kind::NoOrgMapping, "no org mapping for workspace " + workspace.to_string()};
}

RegistryError RegistryError::cross_org(std::string_view daemon_org,
                                       std::string_view workspace_org) {
  return {Kind::CrossOrg, "cross-org refused: daemon org " + std::string(daemon_org) +
                              " != workspace org " + std::string(workspace_org)};
}

RegistryError RegistryError::backend(std::string_view text) {
  return {Kind::Backend, "registry backend error: " + std::string(text)};
}

void DevRelayRegistry::mark_session_ended() {
  // The release store pairs with the acquire load in `session_ended`, so a reader that sees true
  // also sees everything done before the mark.
  ended_.store(true, std::memory_order_release);
}

bool DevRelayRegistry::session_ended() const {
  return ended_.load(std::memory_order_acquire);
}

std::optional<RegistryRow> DevRelayRegistry::row() const {
  // The row is copied out under the lock, so callers never hold the mutex while they use it.
  std::lock_guard lock(mutex_);
  return row_;
}

std::expected<void, RegistryError> record_dev_heartbeat(DevRelayRegistry& registry,
                                                        const wsproto::Heartbeat& heartbeat) {
  std::lock_guard lock(registry.mutex_);
  // A heartbeat is recorded only when a row exists and its daemon matches. Otherwise the error
  // names the heartbeat's daemon, and the row stays untouched.
  if (!registry.row_ || registry.row_->daemon != heartbeat.daemon)
    return std::unexpected(RegistryError::no_registry_row(heartbeat.daemon));
  registry.row_->status = heartbeat.status;
  registry.row_->last_heartbeat_ts = heartbeat.ts;
  return {};
}

// ---- Relay-side reader -----------------------------------------------------------------------

asio::awaitable<void> dev_relay_reader(tunnel::MuxStream stream,
                                       std::shared_ptr<DevRelayRegistry> registry,
                                       core::DaemonId daemon) {
  // The id is converted once and reused in every log field of this loop.
  const std::string id = daemon.to_string();
  for (;;) {
    auto frame = co_await tunnel::read_frame(stream);
    // Once the session is over its clean-up closes the pipe: the failing read that follows is
    // not worth a warning.
    if (registry->session_ended())
      co_return;
    // `frame` is an expected of an optional frame. An error means the read failed, while an empty
    // optional means the stream closed cleanly. Both end the reader.
    if (!frame) {
      OSTRELD_WARN(DEV_RELAY, "dev relay: control stream recv failed", LogField{"daemon", id},
                   LogField{"error", frame.error().to_string()});
      co_return;
    }
    if (!*frame) {
      OSTRELD_DEBUG(DEV_RELAY, "dev relay: control stream closed", LogField{"daemon", id});
      co_return;
    }
    const wsproto::Frame& f = **frame;
    // Non-event frames are skipped without ending the loop, so the stream stays read.
    if (f.header.kind != wsproto::FrameKind::Event) {
      OSTRELD_DEBUG(DEV_RELAY, "dev relay: non-event control frame ignored", LogField{"daemon", id},
                    LogField{"kind", std::string(f.header.kind.debug_name())});
      continue;
    }
    auto message = wsproto::ControlMessage::from_json(f.payload);
    // A payload that does not decode is logged and skipped; one bad message never stops the
    // reader.
    if (!message) {
      OSTRELD_WARN(DEV_RELAY, "dev relay: undecodable control message", LogField{"daemon", id},
                   LogField{"error", message.error().to_string()});
      continue;
    }
    // Only heartbeats change state. Every other control message is logged by its op and dropped.
    if (const auto* hb = std::get_if<wsproto::Heartbeat>(&message->kind)) {
      if (auto recorded = record_dev_heartbeat(*registry, *hb)) {
        OSTRELD_DEBUG(DEV_RELAY, "dev relay: heartbeat recorded", LogField{"daemon", id},
                      LogField{"ts", std::to_string(hb->ts)});
      } else {
        OSTRELD_WARN(DEV_RELAY, "dev relay: heartbeat ignored", LogField{"daemon", id},
                     LogField{"error", recorded.error().to_string()});
      }
      continue;
    }
    OSTRELD_DEBUG(DEV_RELAY, "dev relay: control message (no-op in dev)", LogField{"daemon", id},
                  LogField{"op", std::string(message->op())});
  }
}

// ---- The dev session -------------------------------------------------------------------------

namespace {

// One heartbeat: encoded, written, audited, logged. Only encoding and writing can fail.
asio::awaitable<std::expected<void, DaemonError>> send_heartbeat(const SessionContext& context,
                                                                 tunnel::MuxStream& control,
                                                                 const core::DaemonId& daemon,
                                                                 core::Tier tier) {
  // The timestamp is taken once and reused for the frame, the audit record and the log line, so
  // all three agree.
  const wsproto::Heartbeat hb = make_heartbeat(daemon, heartbeat_org(context.config), tier,
                                               core::VERSION, core::now_unix_secs());
  auto frame = wsproto::ControlMessage{hb}.to_frame();
  if (!frame)
    co_return std::unexpected(
        DaemonError::context("encode control message", frame.error().to_string()));
  // Encoding or writing failures return before auditing, so no audit record exists for a heartbeat
  // that was never sent.
  if (auto written = co_await tunnel::write_frame(control, *frame); !written)
    co_return std::unexpected(
        DaemonError::context("send heartbeat on control stream", written.error().to_string()));

  audit::AuditRecord record;
  record.ts = hb.ts;
  record.action = "heartbeat.send";
  record.ok = true;
  // If the heartbeat cannot be turned into a value, the record still gets a marker detail instead
  // of being dropped.
  if (auto value = hb.to_value())
    record.detail = std::move(*value);
  else
    record.detail = nlohmann::json{{"serialize", "failed"}};
  // A failed audit append is only logged: the heartbeat was already written and still counts as
  // sent.
  if (auto appended = context.audit.append(record); !appended)
    OSTRELD_WARN(SUPERVISOR, "audit record failed",
                 LogField{"error", appended.error().to_string()});

  OSTRELD_DEBUG(SUPERVISOR, "heartbeat", LogField{"daemon", daemon.to_string()},
                LogField{"ts", std::to_string(hb.ts)},
                LogField{"tier", std::string(tier.debug_name())});
  co_return std::expected<void, DaemonError>{};
}

}  // namespace

// Returns Shutdown when shutdown latches during the handshake or ends the heartbeats, TunnelDown
// when a heartbeat fails to send, and an error when the handshake itself fails.
asio::awaitable<SessionResult> run_dev_session(SessionContext context) {
  // Errors are values here, a cancellation's too: a cancelled wait returns, and the session
  // then ends as for a shutdown.
  co_await core::cancellation_as_value();
  auto ex = co_await asio::this_coro::executor;
  const core::Tier tier = core::Tier::from_backend_index(context.backend.tier());

  // A fresh daemon id per session. The registry row and each heartbeat carry it, and
  // `record_dev_heartbeat` rejects any heartbeat whose daemon differs.
  const auto daemon = core::DaemonId::new_random();
  tunnel::MockRelay relay{context.identity.public_key(), dev_nonce(), daemon};
  // `unless_latched` yields an empty result when shutdown latches first, which maps to Shutdown
  // below. An inner error is a failed handshake.
  auto connected = co_await core::unless_latched(
      context.shutdown, tunnel::connect_in_process(std::move(relay), context.identity));
  if (!connected)
    co_return SessionEnd::Shutdown;
  if (!*connected)
    co_return std::unexpected(
        DaemonError::context("dev relay handshake", connected->error().to_string()));
  tunnel::InProcessConnection& connection = **connected;
  // The daemon end carries outgoing heartbeats, while the relay end goes to the reader.
  tunnel::MuxStream control = std::move(connection.daemon_stream);

  // The row starts as Provisioning with `last_heartbeat_ts` 0 until the reader records the first
  // heartbeat.
  auto registry = std::make_shared<DevRelayRegistry>(RegistryRow{
      .org = heartbeat_org(context.config).to_string(),
      .fingerprint = context.identity.fingerprint(),
      .label = "dev-local",
      .version = std::string(core::VERSION),
      .status = wsproto::DaemonStatus{wsproto::DaemonStatus::State::Provisioning, {}},
      .daemon = daemon,
      .last_heartbeat_ts = 0,
      .mode = context.config.mode,
      .tier = tier,
  });
  // The reader shares ownership of the registry, so the row outlives this frame for as long as the
  // reader task holds it.
  auto reader =
      core::spawn(ex, dev_relay_reader(std::move(connection.relay_stream), registry, daemon));
  // However the session ends, even dropped mid-wait by the run loop, the reader is told and
  // aborted before `connected` closes the pipe beneath it.
  struct ReaderStop {
    // `ReaderStop` holds references only. It is declared after `registry` and `reader`, so it is
    // destroyed before them.
    DevRelayRegistry& registry;
    core::Task<void>& reader;
    ~ReaderStop() {
      registry.mark_session_ended();
      reader.abort();
    }
  } reader_stop{*registry, reader};

  audit::audit_tunnel_auth(context.audit, daemon, "dev");
  OSTRELD_INFO(SUPERVISOR, "tunnel up (in-process dev relay)",
               LogField{"daemon", daemon.to_string()});

  // The lambda captures locals by reference. This holds because `send_heartbeats` is awaited
  // within this frame.
  const HeartbeatSend send = [&]() -> asio::awaitable<std::expected<void, HeartbeatFailure>> {
    auto sent = co_await send_heartbeat(context, control, daemon, tier);
    if (!sent)
      co_return std::unexpected(HeartbeatFailure{sent.error().to_string(), false});
    co_return std::expected<void, HeartbeatFailure>{};
  };
  // A heartbeat that cannot be sent ends this session, unlike the relay session's.
  const HeartbeatEnd beats = co_await send_heartbeats(
      core::saturating_secs(context.config.heartbeat_interval_secs), &context.shutdown, send);
  // Only a failed send is treated as the tunnel going down; any other end of the heartbeat loop
  // counts as a shutdown.
  const SessionEnd end =
      beats == HeartbeatEnd::SendFailed ? SessionEnd::TunnelDown : SessionEnd::Shutdown;
  // The reader ends first, then the pipe closes and both drivers are waited for: until they
  // have ended, their reads parked in the pipe hold the connection, and a runtime stopped then
  // would never free it.
  registry->mark_session_ended();
  reader.abort();
  (void)co_await reader.join();
  // A false result means the multiplexers outlived the one-second bound. That is only logged, and
  // the session still returns its end.
  if (!co_await connection.close_and_wait(DEV_TEARDOWN_BOUND))
    OSTRELD_DEBUG(SUPERVISOR, "dev relay: multiplexers still running after teardown");
  co_return end;
}

}  // namespace ostreld
