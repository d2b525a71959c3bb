#pragma once
// The one loop that writes a whole buffer to a descriptor.

#include <cstddef>
#include <functional>
#include <string_view>
#include <system_error>

namespace ostreld::platform {

/// How a whole-buffer write ended.
struct WriteAllResult {
  /// The bytes written: all of them on success.
  std::size_t written = 0;
  /// The error of the call that failed (or of the hook); empty on success, and empty too when
  /// a call took no bytes (then `written` falls short).
  std::error_code error;
};

/// Writes all of `bytes` to `fd`, blocking: short writes are continued, EINTR is retried, and
/// each call moves at most INT_MAX bytes. The loop ends early at a call that fails or takes no
/// bytes. `before_each`, when given, runs before every write call; an error it returns ends the
/// loop as if that call had failed with it (fault injection in tests).
WriteAllResult write_all(int fd, std::string_view bytes,
                         const std::function<std::error_code()>& before_each = {});

}  // namespace ostreld::platform
