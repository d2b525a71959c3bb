#pragma once
// Awaiting a child on the runtime: its exit, and its output collected while its input is fed.
// Nothing here blocks a thread. For the sandbox's exec and for commands the daemon runs itself
// (the service manager's).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "ostreld/platform/spawn.hpp"

namespace ostreld::platform {

/// Waits until child `pid` has exited and reaps it. The exit descriptor is awaited on the
/// reactor; where the kernel has none, the child is polled every few milliseconds.
/// On cancellation (or failure) the child is left unreaped for its owner.
boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> wait_exit(int pid);

/// What a child left behind: how it ended and all it wrote to its output pipes.
struct ChildOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

/// Why collecting a child's output failed.
struct CollectError {
  enum class Stage : std::uint8_t {
    /// Writing its standard input failed, including because the child closed it early.
    WriteStdin,
    /// Reading an output or waiting for the exit failed.
    Collect,
  };
  Stage stage;
  std::error_code error;
};

/// Feeds `input` to the child's standard-input pipe and closes it (when `input` is set), reads
/// its standard-output and standard-error pipes to their end and waits for its exit, all at
/// once, so a child that writes before it reads never stalls. Takes the pipe ends out of
/// `child`; sets `child.pid` to -1 once the child has been reaped, so an owner that kills what
/// it still holds knows there is nothing left to kill.
///
/// A write to standard input that fails (EPIPE when the child closed it early) kills the child
/// and ends the collection with `Stage::WriteStdin` once the child has been reaped.
/// `child` and `input` must outlive the operation. On cancellation the child is left running
/// and unreaped for its owner to kill.
boost::asio::awaitable<std::expected<ChildOutput, CollectError>> collect_output(
    SpawnedChild& child, std::optional<std::string_view> input);

}  // namespace ostreld::platform
