#pragma once
// Interval settings, in seconds, that the steady clock cannot add to "now" after some uptime:
// every one of them must mean "never", not an overflow into the past and a tight loop.

#include <array>
#include <cstdint>

namespace ostreld::testing {

inline constexpr std::array<std::uint64_t, 6> HUGE_INTERVAL_SECS = {
    9'223'372'036,               // fits the clock's duration, not a deadline after some uptime
    9'223'372'037,               // past the duration
    10'000'000'000,              //
    18'446'744'073,              // 2^64 nanoseconds
    9'223'372'036'854'775'807,   // 2^63 - 1
    18'446'744'073'709'551'615u  // 2^64 - 1
};

}  // namespace ostreld::testing
