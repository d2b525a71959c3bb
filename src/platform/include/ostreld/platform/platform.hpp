#pragma once
// Every operating-system call whose form differs between the platforms the daemon runs on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace ostreld::platform {

/// Makes sure descriptors 0, 1 and 2 are open (opening /dev/null for any that is closed) and
/// ignores SIGPIPE, so that a write to a closed pipe fails with EPIPE instead of killing us.
/// Called once, first thing in `main`.
void process_startup() noexcept;

/// The number of online processors, or nullopt when it cannot be read.
std::optional<unsigned> online_processors() noexcept;

/// Fills `out` with cryptographically secure random bytes (getentropy, in 256-byte steps).
std::error_code fill_random(std::span<std::byte> out) noexcept;

/// Whether descriptor `fd` refers to a terminal.
bool is_terminal(int fd) noexcept;

/// The effective user id.
std::uint32_t effective_uid() noexcept;

/// The value of environment variable `name`, as raw bytes; nullopt when unset.
std::optional<std::string> env_var(const char* name);

/// The whole environment of this process, in its order, as raw name and value bytes.
std::vector<std::pair<std::string, std::string>> environment();

/// Flushes a file's data and metadata to stable storage (the strongest flush the platform has).
std::error_code full_fsync(int fd) noexcept;

/// The path of the running executable as the kernel reports it (Linux: the target of
/// /proc/self/exe, read once, nothing further resolved or made canonical), or the system error
/// that kept it from being read.
std::expected<std::filesystem::path, std::error_code> executable_path();

/// A path through which `stat` reaches the running executable's own file, even once that file
/// has been renamed or removed (Linux: /proc/self/exe).
std::filesystem::path running_executable_link();

}  // namespace ostreld::platform
