#pragma once
// Choosing a free TCP port on the loopback address for a workspace's server.

#include <cstdint>
#include <expected>
#include <system_error>

namespace ostreld::platform {

/// Binds a fresh listening TCP socket (close-on-exec, address reuse allowed, no SIGPIPE on
/// write where the platform has such an option, backlog 128) to 127.0.0.1 port 0, reads the
/// port the system assigned and closes the socket again. The port is free at that moment only:
/// another process may take it before the caller's server binds it.
std::expected<std::uint16_t, std::error_code> pick_loopback_port() noexcept;

}  // namespace ostreld::platform
