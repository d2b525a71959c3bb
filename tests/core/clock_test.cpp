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
  for (Case c : {Case{system_clock::time_point(-5s), 0}, Case{system_clock::time_point(-1ns), 0},
                 Case{system_clock::time_point(0s), 0},
                 Case{system_clock::time_point(1'700'000'000s + 999ms), 1'700'000'000}}) {
    EXPECT_EQ(unix_secs_of(c.when), c.want) << c.when.time_since_epoch().count();
  }
  EXPECT_GT(now_unix_secs(), 1'700'000'000);
}

}  // namespace
}  // namespace ostreld::core
