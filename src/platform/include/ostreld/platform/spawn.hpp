#pragma once
// Child processes: spawning with a cleared environment, a work directory and chosen standard
// streams, waiting for their exit without blocking, and killing them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ostreld/platform/unique_fd.hpp"

namespace ostreld::platform {

/// What one of the child's standard streams is connected to: the null device, a pipe to the
/// parent, or the parent's own descriptor of that number.
enum class StdioMode { Null, Pipe, Inherit };

/// Everything a child is spawned from.
struct SpawnRequest {
  /// Program first, then its arguments. A program name without a slash is searched for in the
  /// directories of the daemon's own `PATH`; the child's environment plays no part in the search.
  std::vector<std::string> argv;
  /// The child's whole environment, in this order; nothing of the daemon's reaches it.
  std::vector<std::pair<std::string, std::string>> env;
  /// The child's working directory (it must exist); empty keeps the daemon's.
  std::filesystem::path work_dir;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Null;
  StdioMode stderr_mode = StdioMode::Null;
};

/// A spawned child: its process id and the parent's ends of the streams asked for as pipes
/// (invalid for streams on the null device). All of them are close-on-exec.
struct SpawnedChild {
  int pid = -1;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

/// Spawns `request` with `posix_spawnp`. The child starts with every signal at its default
/// disposition and none blocked (the daemon ignores SIGPIPE; its children must not inherit
/// that), and with no descriptor of the daemon open beyond 0, 1 and 2.
/// Fails with the system error of the spawn itself (for instance ENOENT for an unknown
/// program, or the error of the chdir into `work_dir`).
std::expected<SpawnedChild, std::error_code> spawn_process(const SpawnRequest& request);

/// How a child ended.
struct ExitStatus {
  /// Set when the child exited normally: its exit code.
  std::optional<int> code;
  /// Set when a signal ended it: the signal number.
  std::optional<int> signal;
};

/// Asks without blocking whether child `pid` has exited, reaping it when it has.
/// nullopt: still running.
std::expected<std::optional<ExitStatus>, std::error_code> try_wait(int pid) noexcept;

/// Waits until child `pid` has exited and reaps it; blocks the calling thread.
std::expected<ExitStatus, std::error_code> wait_blocking(int pid) noexcept;

/// A descriptor that becomes readable when process `pid` has exited (Linux `pidfd_open`).
/// Fails with ENOSYS where the kernel has no such call.
std::expected<UniqueFd, std::error_code> open_exit_descriptor(int pid) noexcept;

/// Sends SIGKILL to `pid`.
std::error_code kill_process(int pid) noexcept;

/// Sends SIGKILL to child `pid` and makes sure it gets reaped without anyone waiting for it:
/// at once when it is already gone, else by a detached helper thread. For children the caller
/// lets go of without having reaped them.
void kill_and_reap_later(int pid) noexcept;

}  // namespace ostreld::platform
