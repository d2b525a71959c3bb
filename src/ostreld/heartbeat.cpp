/*
 * Builds the heartbeat both sessions send and runs the loop that sends it. `send_heartbeats` makes
 * a `TickGrid` on its own executor, waits for each tick (raced against the shutdown latch when one
 * is given), calls the caller's send, and stops at shutdown or the first failed send.
 */
#include "ostreld/ostreld/heartbeat.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostreld/core/clock.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/core/race.hpp"
#include "ostreld/ostreld/session.hpp"

namespace ostreld {

core::OrgId heartbeat_org(const config::Config& config) {
  if (config.org)
    return *config.org;
  return *core::OrgId::parse(core::UNENROLLED_ORG);
}

wsproto::Heartbeat make_heartbeat(const core::DaemonId& daemon, const core::OrgId& org,
                                  core::Tier tier, std::string_view version, std::int64_t ts) {
  return wsproto::Heartbeat{
      .daemon = daemon,
      .org = org,
      .status = wsproto::DaemonStatus{wsproto::DaemonStatus::State::Online, {}},
      .tier = tier,
      .version = std::string(version),
      .ts = ts,
      .metrics = {},
  };
}

TickGrid::TickGrid(const boost::asio::any_io_executor& ex,
                   std::chrono::steady_clock::duration period)
    : timer_(ex), period_(period), due_(std::chrono::steady_clock::now()) {}

boost::asio::awaitable<bool> TickGrid::next() {
  // The expiry comes from `due_`, not from now, so a tick already past fires at once; `due_` moves
  // on only after a wait that succeeded, so a cancelled wait leaves the same tick due.
  timer_.expires_at(due_);
  auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec)
    co_return false;
  // The grid steps from the old due time: with a period of 15s and the first tick at 0, a call at
  // 40s gets ticks 15 and 30 at once, then waits until 45.
  due_ = core::deadline_after(due_, period_);
  co_return true;
}

boost::asio::awaitable<HeartbeatEnd> send_heartbeats(std::chrono::steady_clock::duration period,
                                                     const core::Latch* shutdown,
                                                     const HeartbeatSend& send) {
  TickGrid ticks(co_await boost::asio::this_coro::executor, period);
  for (;;) {
    // A stop that came during a send found no wait to end; it is noticed here.
    if (co_await stopping(shutdown))
      co_return HeartbeatEnd::Stopped;
    // An empty result means the latch was raised before the tick came, which counts the same as no
    // tick.
    const bool ticked =
        shutdown != nullptr
            ? (co_await core::unless_latched(*shutdown, ticks.next())).value_or(false)
            : co_await ticks.next();
    if (!ticked)
      co_return HeartbeatEnd::Stopped;
    auto sent = co_await send();
    if (sent)
      continue;
    // A send that failed while the loop was being stopped ends as `Stopped`, with no warning.
    if (co_await stopping(shutdown))
      co_return HeartbeatEnd::Stopped;
    if (!sent.error().logged)
      OSTRELD_WARN(core::SUPERVISOR_LOG_TARGET, "heartbeat send failed; treating tunnel as down",
                   core::LogField{"error", sent.error().error});
    co_return HeartbeatEnd::SendFailed;
  }
}

}  // namespace ostreld
