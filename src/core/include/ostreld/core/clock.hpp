#pragma once
// The wall clock as the wire and the audit records carry it (whole seconds since the Unix
// epoch), and the monotonic clock every timer runs on, with deadlines that saturate instead of
// overflowing.
//
//     auto period = core::saturating_secs(config.heartbeat_interval_secs);
//     due = core::deadline_after(due, period);  // core::NEVER for an interval past the clock
//     timer.expires_at(due);                     // NEVER: waits until cancelled

#include <chrono>
#include <cstdint>

namespace ostreld::core {

/// Unix seconds of `when`: 0 before 1970, capped at the signed 64-bit maximum (which
/// `system_clock` cannot pass on this platform).
std::int64_t unix_secs_of(std::chrono::system_clock::time_point when);

/// The current wall-clock time in Unix seconds, with the rules of `unix_secs_of`.
std::int64_t now_unix_secs();

/// The monotonic clock of every timer and deadline.
using SteadyClock = std::chrono::steady_clock;

/// The deadline that never comes: the end of the steady clock's range, centuries past any
/// process's life. An Asio timer set to it (`expires_at`) waits until it is cancelled.
inline constexpr SteadyClock::time_point NEVER = SteadyClock::time_point::max();

/// A configured or received count of seconds as a steady-clock duration. A count the duration
/// cannot hold (over about 292 years) gives `SteadyClock::duration::max()`, which
/// `deadline_after` turns into `NEVER` from any point of the clock.
SteadyClock::duration saturating_secs(std::uint64_t secs);

/// `from + after` without overflow: `NEVER` when the sum reaches the end of the clock's range.
/// `after` must not be negative. Asio's own `expires_after` saturates the same way, but only
/// once the duration is the clock's: convert a count with `saturating_secs` first.
SteadyClock::time_point deadline_after(SteadyClock::time_point from, SteadyClock::duration after);

}  // namespace ostreld::core
