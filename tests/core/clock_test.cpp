/*
 * Checks the clock helpers at their edges: unix_secs_of truncates toward whole seconds and gives 0
 * for instants before the epoch, saturating_secs clamps counts too large for SteadyClock::duration
 * to duration::max(), and deadline_after stops at NEVER instead of overflowing.
 */
#include "ostreld/core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace ostreld::core {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(UnixSecs, WholeSecondsAndZeroBeforeTheEpoch) {
  struct Case {
    system_clock::time_point when;
    std::int64_t want;
  };
  // -1ns gives 0, not -1, and 1'700'000'000s + 999ms drops the fraction to 1'700'000'000.
  for (Case c : {Case{system_clock::time_point(-5s), 0}, Case{system_clock::time_point(-1ns), 0},
                 Case{system_clock::time_point(0s), 0},
                 Case{system_clock::time_point(1'700'000'000s + 999ms), 1'700'000'000}}) {
    EXPECT_EQ(unix_secs_of(c.when), c.want) << c.when.time_since_epoch().count();
  }
  EXPECT_GT(now_unix_secs(), 1'700'000'000);
}

TEST(SaturatingSecs, CountsTheClockCannotHoldSaturate) {
  using duration = SteadyClock::duration;
  struct Case {
    std::uint64_t secs;
    duration want;
  };
  constexpr std::uint64_t most = 9'223'372'036;  // whole seconds in the clock's duration
  for (Case c : {
           Case{0, 0s},
           Case{1, 1s},
           Case{21'600, 6h},
           Case{most, std::chrono::seconds(most)},
           Case{most + 1, duration::max()},
           Case{10'000'000'000, duration::max()},
           Case{18'446'744'073, duration::max()},
           Case{9'223'372'036'854'775'807, duration::max()},
           Case{18'446'744'073'709'551'615u, duration::max()},
       }) {
    EXPECT_EQ(saturating_secs(c.secs), c.want) << c.secs;
  }
}

TEST(DeadlineAfter, SaturatesAtNever) {
  using time_point = SteadyClock::time_point;
  using duration = SteadyClock::duration;
  const time_point uptime{std::chrono::hours(24 * 10)};
  struct Case {
    time_point from;
    duration after;
    time_point want;
  };
  for (Case c : {
           Case{uptime, 15s, uptime + 15s},
           Case{uptime, 0s, uptime},
           Case{time_point{}, duration::max(), NEVER},
           Case{uptime, duration::max(), NEVER},
           Case{uptime, saturating_secs(9'223'372'036), NEVER},
           Case{NEVER - 1ns, 1ns, NEVER},
           Case{NEVER - 2ns, 1ns, NEVER - 1ns},
           Case{NEVER, 0s, NEVER},
           Case{time_point{-5s}, duration::max(), time_point{duration::max() - 5s}},
       }) {
    EXPECT_EQ(deadline_after(c.from, c.after), c.want)
        << c.from.time_since_epoch().count() << " + " << c.after.count();
  }
}

}  // namespace
}  // namespace ostreld::core
