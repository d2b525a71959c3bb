#include "ostreld/core/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace ostreld::core {

std::expected<void, IoError> write_all(int fd, std::string_view bytes,
                                       const std::function<std::error_code()>& before_each) {
  // One write call moves at most INT_MAX bytes on every platform we run on.
  constexpr std::size_t max_step = INT_MAX;
  while (!bytes.empty()) {
    if (before_each) {
      if (auto ec = before_each())
        return std::unexpected(IoError(ec));
    }
    std::size_t step = bytes.size() < max_step ? bytes.size() : max_step;
    ssize_t n = ::write(fd, bytes.data(), step);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0)
      return std::unexpected(IoError::custom(std::errc::io_error, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace ostreld::core
