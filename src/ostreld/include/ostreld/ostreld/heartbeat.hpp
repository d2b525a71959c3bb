#pragma once
// The heartbeat both sessions send (the relay session on its control stream, the dev session to
// the in-process relay) and the tick grid they send it on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ostreld/config/config.hpp"
#include "ostreld/core/async.hpp"
#include "ostreld/core/ids.hpp"
#include "ostreld/wsproto/control.hpp"

namespace ostreld {

/// The organisation a session's heartbeats carry: the configured `org`, or
/// `core::UNENROLLED_ORG`.
core::OrgId heartbeat_org(const config::Config& config);

/// A heartbeat as both sessions send it: status online, every metric zero (nothing is measured,
/// `running_workspaces` included), `ts` in Unix seconds.
wsproto::Heartbeat make_heartbeat(const core::DaemonId& daemon, const core::OrgId& org,
                                  core::Tier tier, std::string_view version, std::int64_t ts);

/// The ticks of a heartbeat interval: the first is due at once, the next ones on a fixed grid,
/// one period apart from the first. A tick missed while its holder was busy past it is due at
/// once, one after another until the grid has caught up: ticks are never skipped, and a late
/// send does not move the later ones. A tick the clock cannot reach (a period of
/// `SteadyClock::duration::max()`, say) never comes. One waiter at a time.
class TickGrid {
 public:
  /// The grid starts now. `period` must be positive.
  TickGrid(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period);

  /// Waits for the next tick: true when it came, false when the wait was cancelled (that tick
  /// then stays due for the next call).
  boost::asio::awaitable<bool> next();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point due_;
};

/// A heartbeat that did not go out.
struct HeartbeatFailure {
  /// The failure's text, the `error` field of the loop's warning.
  std::string error;
  /// The send logged a warning of its own; the loop ends without another.
  bool logged = false;
};

/// Sends one heartbeat.
using HeartbeatSend =
    std::function<boost::asio::awaitable<std::expected<void, HeartbeatFailure>>()>;

/// How a heartbeat loop ended.
enum class HeartbeatEnd : std::uint8_t {
  /// The shutdown came or the caller gave the loop up; nothing was logged.
  Stopped,
  /// A heartbeat could not be sent, and WARN "heartbeat send failed; treating tunnel as down"
  /// was logged with its `error` (unless the send logged its own).
  SendFailed,
};

/// The heartbeat loop of both sessions: `send` on every tick of a `TickGrid` of `period` (the
/// first at once) until a send fails or the loop is stopped (`stopping(shutdown)`); a raised
/// `shutdown` ends the wait for a tick, a send runs to its own end. A failure seen once the loop
/// is stopping is not reported. What a failure means is the caller's: the relay session's
/// heartbeat task just ends, the dev session ends.
boost::asio::awaitable<HeartbeatEnd> send_heartbeats(std::chrono::steady_clock::duration period,
                                                     const core::Latch* shutdown,
                                                     const HeartbeatSend& send);

}  // namespace ostreld
