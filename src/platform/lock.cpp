/*
 * Wraps the flock and file calls that a pid file needs. Each call retries when a signal interrupts
 * it (EINTR) and turns errno into a generic-category error_code. The pieces fit together as open,
 * lock, rewrite, unlock and close.
 */
#include "ostreld/platform/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "ostreld/platform/write_all.hpp"

namespace ostreld::platform {
namespace {

std::error_code last_error() noexcept {
  return {errno, std::generic_category()};
}

}  // namespace

std::expected<int, std::error_code> open_lock_file(const std::filesystem::path& path) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1)
    return std::unexpected(last_error());
  return fd;
}

std::error_code try_lock_exclusive(int fd) noexcept {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) {
    // Only EWOULDBLOCK is mapped to a fixed errc, so callers can test for another holder portably;
    // other errors pass through as they are.
    if (errno == EWOULDBLOCK)
      return std::make_error_code(std::errc::operation_would_block);
    return last_error();
  }
  return {};
}

std::error_code unlock_file(int fd) noexcept {
  int rc;
  do {
    rc = ::flock(fd, LOCK_UN);
  } while (rc == -1 && errno == EINTR);
  return rc == -1 ? last_error() : std::error_code{};
}

std::error_code rewrite_file(int fd, std::string_view text) noexcept {
  int rc;
  do {
    rc = ::ftruncate(fd, 0);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1)
    return last_error();
  // ftruncate leaves the offset where it was, so this seek is what puts the new text at byte 0
  // instead of after a gap.
  if (::lseek(fd, 0, SEEK_SET) == -1)
    return last_error();
  auto written = write_all(fd, text);
  if (written.error)
    return written.error;
  // A write that stopped short without an error, for example 3 of 5 bytes, still counts as a
  // failure and is reported as io_error.
  if (written.written < text.size())
    return std::make_error_code(std::errc::io_error);
  return {};
}

void close_file(int fd) noexcept {
  ::close(fd);
}

}  // namespace ostreld::platform
