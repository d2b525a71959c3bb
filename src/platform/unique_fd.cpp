#include "ostreld/platform/unique_fd.hpp"

#include <unistd.h>

namespace ostreld::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  reset();
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace ostreld::platform
