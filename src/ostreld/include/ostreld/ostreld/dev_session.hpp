#pragma once
// The in-process dev relay session, and the relay side's bookkeeping on that path: the one-row
// registry the in-process relay keeps of the daemon, and the reader that records the heartbeats
// arriving on the control stream.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ostreld/core/ids.hpp"
#include "ostreld/ostreld/session.hpp"
#include "ostreld/tunnel/mux.hpp"
#include "ostreld/wsproto/control.hpp"

namespace ostreld {

/// The in-process relay's record of the daemon.
struct RegistryRow {
  std::string org;
  /// 64 lower-case hex digits of SHA-256 over the daemon's public key.
  std::string fingerprint;
  std::string label = "dev-local";
  std::string version;
  wsproto::DaemonStatus status;
  core::DaemonId daemon;
  std::int64_t last_heartbeat_ts = 0;
  core::Mode mode = core::Mode::Userspace;
  core::Tier tier = core::Tier::Process;
};

/// The registry's error.
class RegistryError {
 public:
  enum class Kind : std::uint8_t { NoRegistryRow, FieldLength, NoOrgMapping, CrossOrg, Backend };

  /// "no registry row for daemon {}".
  static RegistryError no_registry_row(const core::DaemonId& daemon);
  /// "field `{}` wrong length: want {} bytes, got {}".
  static RegistryError field_length(std::string_view field, std::size_t want, std::size_t got);
  /// "no org mapping for workspace {}".
  static RegistryError no_org_mapping(const core::Uuid& workspace);
  /// "cross-org refused: daemon org {} != workspace org {}".
  static RegistryError cross_org(std::string_view daemon_org, std::string_view workspace_org);
  /// "registry backend error: {}".
  static RegistryError backend(std::string_view text);

  Kind kind() const { return kind_; }
  const std::string& to_string() const { return text_; }

 private:
  RegistryError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

/// At most one `RegistryRow` behind a plain mutex, shared by the dev session and its reader.
/// The row is present from creation on and never removed.
class DevRelayRegistry {
 public:
  explicit DevRelayRegistry(RegistryRow row) : row_(std::move(row)) {}

  /// A copy of the row, taken under the lock.
  std::optional<RegistryRow> row() const;

  /// Set by the session as it ends, before the pipe closes, so the reader ends quietly.
  void mark_session_ended();
  bool session_ended() const;

 private:
  friend std::expected<void, RegistryError> record_dev_heartbeat(DevRelayRegistry&,
                                                                 const wsproto::Heartbeat&);
  mutable std::mutex mutex_;
  std::optional<RegistryRow> row_;
  std::atomic<bool> ended_{false};
};

/// Stores a heartbeat's status and `ts` in the row, when the row's daemon is the heartbeat's;
/// otherwise `NoRegistryRow` with the heartbeat's daemon id and the row unchanged. Never waits
/// beyond the registry's short lock.
std::expected<void, RegistryError> record_dev_heartbeat(DevRelayRegistry& registry,
                                                        const wsproto::Heartbeat& heartbeat);

/// The relay side's reader of the control stream: records each heartbeat and logs everything
/// else (target `ostreld::dev_relay`, field `daemon`). Ends at the stream's end or a read
/// error; never writes to the stream.
boost::asio::awaitable<void> dev_relay_reader(tunnel::MuxStream stream,
                                              std::shared_ptr<DevRelayRegistry> registry,
                                              core::DaemonId daemon);

/// The in-process dev relay session: a fresh daemon id, the dev handshake with a `MockRelay`
/// over an in-memory pipe, the relay's reader, "tunnel.auth" with transport "dev", then one
/// heartbeat per `heartbeat_interval_secs` (the first at once), each appended to the audit log.
/// Ends with `Shutdown` once `context.shutdown` is raised or the caller is cancelled (the set-up
/// included, silently), `TunnelDown` when a heartbeat cannot be sent, and the error "dev relay
/// handshake" when the set-up fails.
boost::asio::awaitable<SessionResult> run_dev_session(SessionContext context);

}  // namespace ostreld
