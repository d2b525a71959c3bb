#pragma once
// Advisory whole-file locks (`flock`) and the small file operations a pid file needs.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace ostreld::platform {

/// Opens `path` for reading and writing, creating it with mode 0666 (before the umask) when it
/// is missing, without truncating it. The descriptor is close-on-exec, so spawned children never
/// inherit the lock. The caller owns the returned descriptor.
std::expected<int, std::error_code> open_lock_file(const std::filesystem::path& path) noexcept;

/// Takes an exclusive advisory lock on `fd` without waiting (`LOCK_EX | LOCK_NB`), retrying
/// interrupted calls. Returns an empty code on success; a holder elsewhere (another open of the
/// same file, in this process or another) gives `std::errc::operation_would_block`.
std::error_code try_lock_exclusive(int fd) noexcept;

/// Releases the advisory lock on `fd` (`LOCK_UN`).
std::error_code unlock_file(int fd) noexcept;

/// Truncates the file to length 0, moves the offset to 0 and writes all of `text`, retrying
/// interrupted calls and continuing short writes. Nothing is flushed to stable storage.
std::error_code rewrite_file(int fd, std::string_view text) noexcept;

/// Closes `fd`, ignoring the outcome (a failed close cannot be retried safely on Linux).
void close_file(int fd) noexcept;

}  // namespace ostreld::platform
