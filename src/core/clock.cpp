#include "ostreld/core/clock.hpp"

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

}  // namespace ostreld::core
