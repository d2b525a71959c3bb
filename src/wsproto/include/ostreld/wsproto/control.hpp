#pragma once
// The control-protocol records: what the relay and the daemon say on the control stream
// (one record per Event frame on stream 0), and the health reply of a data stream.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "ostreld/core/ids.hpp"
#include "ostreld/json/reader.hpp"
#include "ostreld/wsproto/frame.hpp"

namespace ostreld::wsproto {

/// A writer failure, shown as its context and cause ("encode control message: {}"). The
/// hand-written writers of these records have no failing case; callers handle it anyway.
class EncodeError {
 public:
  EncodeError(std::string context, std::string cause)
      : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string to_string() const { return context_ + ": " + cause_; }

 private:
  std::string context_;
  std::string cause_;
};

/// The daemon's state: its kind under "state" and, for `Degraded` only, a text under
/// "detail".
struct DaemonStatus {
  enum class State : std::uint8_t { Provisioning, Online, Degraded, Untrusted, Offline };
  State state = State::Provisioning;
  /// The detail of `Degraded`; empty and ignored for the other states.
  std::string detail;

  static DaemonStatus degraded(std::string detail) { return {State::Degraded, std::move(detail)}; }
  /// "provisioning", "online", "degraded", "untrusted", "offline".
  std::string_view state_name() const;

  friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

/// The daemon's resource figures.
struct ResourceMetrics {
  float cpu_pct = 0;
  std::uint64_t mem_used_bytes = 0;
  std::uint64_t mem_total_bytes = 0;
  std::uint64_t disk_free_bytes = 0;
  std::uint32_t running_workspaces = 0;

  friend bool operator==(const ResourceMetrics&, const ResourceMetrics&) = default;
};

/// The record the daemon sends on every heartbeat tick.
struct Heartbeat {
  core::DaemonId daemon;
  core::OrgId org;
  DaemonStatus status;
  core::Tier tier;
  std::string version;
  /// Seconds since the Unix epoch, set by the sender.
  std::int64_t ts = 0;
  ResourceMetrics metrics;

  /// The heartbeat as an object tree with keys in byte order (daemon, metrics, org, status,
  /// tier, ts, version) and `cpu_pct` as the 64-bit float equal to the 32-bit one (null when
  /// not finite). No field makes it fail.
  std::expected<nlohmann::json, EncodeError> to_value() const;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

/// A control-stream record, told apart by its "op" key.
struct ControlMessage {
  struct OpenWorkspace {
    core::Uuid workspace;
    friend bool operator==(const OpenWorkspace&, const OpenWorkspace&) = default;
  };
  struct WorkspaceOpened {
    core::Uuid workspace;
    bool ok = false;
    /// Absent or null reads as nullopt; nullopt is not written.
    std::optional<std::string> reason;
    friend bool operator==(const WorkspaceOpened&, const WorkspaceOpened&) = default;
  };
  struct CloseWorkspace {
    core::Uuid workspace;
    friend bool operator==(const CloseWorkspace&, const CloseWorkspace&) = default;
  };
  struct Ping {
    std::int64_t ts = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  using Kind = std::variant<Heartbeat, OpenWorkspace, WorkspaceOpened, CloseWorkspace, Ping>;

  Kind kind;

  /// "heartbeat", "open_workspace", "workspace_opened", "close_workspace" or "ping".
  std::string_view op() const;

  /// The compact JSON text: "op" first, then the kind's fields in order, optional keys left
  /// out when absent.
  std::string to_json() const;
  /// The record in a frame of stream 0 and kind Event.
  std::expected<Frame, EncodeError> to_frame() const;

  /// Reads a record: an object (keys in any order, other keys ignored) or an array whose
  /// first element is the "op" value, then the kind's fields in order. Any error is the
  /// reader's, its text ending in " at line L column C".
  static json::Result<ControlMessage> from_json(std::span<const std::uint8_t> payload);
  static json::Result<ControlMessage> from_json(std::string_view payload);

  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

/// The reply on a data stream of channel "health".
struct HealthResponse {
  bool ok = false;
  std::string version;
  std::uint64_t uptime_secs = 0;

  /// `{"ok":B,"version":"T","uptime_secs":N}`. Cannot fail.
  std::string to_json() const;
};

}  // namespace ostreld::wsproto
