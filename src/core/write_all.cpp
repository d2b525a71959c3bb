/*
 * Turns the platform write loop's result into an IoError. An OS error takes precedence, and a
 * short count without one becomes a custom I/O error.
 */
#include "ostreld/core/write_all.hpp"

#include "ostreld/platform/write_all.hpp"

namespace ostreld::core {

std::expected<void, IoError> write_all(int fd, std::string_view bytes,
                                       const std::function<std::error_code()>& before_each) {
  auto result = platform::write_all(fd, bytes, before_each);
  if (result.error)
    return std::unexpected(IoError(result.error));
  // Reached when the loop stopped early without reporting an OS error.
  if (result.written < bytes.size())
    return std::unexpected(IoError::custom(std::errc::io_error, "failed to write whole buffer"));
  return {};
}

}  // namespace ostreld::core
