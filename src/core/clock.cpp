/*
 * Converts wall-clock and steady-clock values without overflow. Pre-epoch wall times become 0
 * seconds, oversized second counts saturate at the largest duration, and deadlines are capped at
 * NEVER.
 */
#include "ostreld/core/clock.hpp"

#include "ostreld/core/assert.hpp"

namespace ostreld::core {

std::int64_t unix_secs_of(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  if (since.count() < 0)
    return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t now_unix_secs() {
  return unix_secs_of(std::chrono::system_clock::now());
}

SteadyClock::duration saturating_secs(std::uint64_t secs) {
  using duration = SteadyClock::duration;
  // most is the number of whole seconds duration::max() holds; any larger count returns max
  // instead of overflowing the rep.
  constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(duration::max()).count();
  if (secs > static_cast<std::uint64_t>(most))
    return duration::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

// When from plus after would reach or pass NEVER, the sum is never formed and NEVER itself is
// returned.
SteadyClock::time_point deadline_after(SteadyClock::time_point from, SteadyClock::duration after) {
  OSTRELD_ASSERT(after.count() >= 0, "deadline_after: negative duration");
  // From a point before the clock's epoch no non-negative duration can pass the end.
  if (from.time_since_epoch().count() >= 0 && after >= NEVER - from)
    return NEVER;
  return from + after;
}

}  // namespace ostreld::core
