#pragma once
// The one loop that writes a whole buffer to a descriptor.

#include <expected>
#include <functional>
#include <string_view>
#include <system_error>

#include "ostreld/core/error.hpp"

namespace ostreld::core {

/// Writes all of `bytes` to `fd`, blocking: short writes are continued, EINTR is retried, and
/// each call moves at most INT_MAX bytes. A call that takes no bytes fails with "failed to
/// write whole buffer". `before_each`, when given, runs before every write call; an error it
/// returns ends the loop as if that call had failed with it (fault injection in tests).
std::expected<void, IoError> write_all(int fd, std::string_view bytes,
                                       const std::function<std::error_code()>& before_each = {});

}  // namespace ostreld::core
