#pragma once
// The periodic self-update task of `ostreld run`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ostreld/service/service.hpp"
#include "ostreld/update/update.hpp"

namespace ostreld::update {

/// The time source of the task's fixed-period timer.
class TickClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TickClock() = default;
  virtual time_point now() = 0;
  /// Completes once `deadline` has come (at once when it has passed): true; false when the
  /// awaiting coroutine was cancelled first.
  virtual boost::asio::awaitable<bool> wait_until(time_point deadline) = 0;
};

/// The monotonic clock of the system and an Asio steady timer.
std::shared_ptr<TickClock> steady_tick_clock();

/// Everything the task runs with.
struct AutoUpdateSetup {
  UpdateContext context;
  std::unique_ptr<service::ServiceManager> service;
  std::shared_ptr<TickClock> clock;
  /// The check period in whole seconds, as configured (never zero). A period longer than the
  /// clock can hold puts the first check past the clock's end: none ever comes.
  std::uint64_t interval_secs = 0;
};

/// The check loop: ticks fall on a grid of `interval_secs` from the start, the first (at the
/// start) consumed without a check, so the first check comes one full interval later; a tick
/// missed while a check ran is due at once. A check fetches the manifest and, when `latest` is
/// newer than the running version, runs `apply_update` (INFO "auto-update: swapped binary +
/// restart issued"), else logs DEBUG "auto-update: up to date"; any failure logs WARN
/// "auto-update check failed; will retry next interval" and the loop goes on. Checks never
/// overlap. Runs until cancelled (an abort ends it silently at its current wait, the timer or an
/// HTTP exchange).
boost::asio::awaitable<void> run_auto_update(AutoUpdateSetup setup);

/// The task body the supervisor spawns: the context of this process (on failure WARN "auto-update:
/// cannot resolve current exe; task exiting" and the task ends), the launchd manager and the
/// steady clock, then `run_auto_update`.
boost::asio::awaitable<void> auto_update_task(std::string manifest_url,
                                              std::uint64_t interval_secs);

}  // namespace ostreld::update
