/*
 * Asks the kernel for a free loopback TCP port by binding port 0 and reading back the number it
 * assigned.
 */
#include "ostreld/platform/loopback_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ostreld::platform {

std::expected<std::uint16_t, std::error_code> pick_loopback_port() noexcept {
  // errno is copied before close runs, since close may overwrite it.
  auto fail = [](int fd) {
    std::error_code ec(errno, std::generic_category());
    if (fd >= 0)
      ::close(fd);
    return std::unexpected(ec);
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail(-1);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail(fd);
#ifdef SO_NOSIGPIPE
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0)
    return fail(fd);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail(fd);
  if (::listen(fd, 128) != 0)
    return fail(fd);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(fd);
  ::close(fd);
  // sin_port is in network byte order, so ntohs turns it into the host number; port 0 in the
  // request is what made the kernel choose.
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

}  // namespace ostreld::platform
