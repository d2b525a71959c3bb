#pragma once
// Ownership of a file descriptor.

#include <utility>

namespace ostreld::platform {

/// An owned file descriptor, closed when the object is destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  /// Gives up ownership and returns the descriptor (-1 when none was held).
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the descriptor now (a no-op when none is held).
  void reset() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace ostreld::platform
