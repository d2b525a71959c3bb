/*
 * Writes all of a byte range to a descriptor in steps capped at INT_MAX bytes, retrying writes
 * interrupted by a signal and letting an optional hook stop the loop, with its error, before each
 * step.
 */
#include "ostreld/platform/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace ostreld::platform {

WriteAllResult write_all(int fd, std::string_view bytes,
                         const std::function<std::error_code()>& before_each) {
  // One write call moves at most INT_MAX bytes on every platform we run on.
  constexpr std::size_t MAX_STEP = INT_MAX;
  WriteAllResult result;
  while (result.written < bytes.size()) {
    if (before_each) {
      if (auto ec = before_each()) {
        result.error = ec;
        return result;
      }
    }
    std::size_t step = bytes.size() - result.written;
    if (step > MAX_STEP)
      step = MAX_STEP;
    ssize_t n = ::write(fd, bytes.data() + result.written, step);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      result.error = std::error_code(errno, std::generic_category());
      return result;
    }
    // A write that moves nothing ends the loop with no error, so written then falls short of the
    // size.
    if (n == 0)
      return result;
    result.written += static_cast<std::size_t>(n);
  }
  return result;
}

}  // namespace ostreld::platform
