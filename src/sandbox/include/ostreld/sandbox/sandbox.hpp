#pragma once
// The seam between the supervisor and whatever isolates a workspace: the sandbox interface and
// the values that cross it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ostreld/core/error.hpp"
#include "ostreld/core/ids.hpp"

namespace ostreld::sandbox {

/// Settings for backends with real isolation. Nothing fills or reads them today; backends copy
/// them with the spec.
struct IsolationSpec {
  /// Named settings, backend-specific.
  std::map<std::string, std::string> settings;

  friend bool operator==(const IsolationSpec&, const IsolationSpec&) = default;
};

/// What a sandbox is created from. The backend keeps its own deep copy.
struct SandboxSpec {
  /// A label ("scratch" for relay-opened workspaces); unused by the process backend.
  std::string name;
  /// The entrypoint: program first, then its arguments.
  std::vector<std::string> argv;
  /// The directory the entrypoint runs in; created on start when missing.
  std::filesystem::path work_dir;
  std::optional<IsolationSpec> isolation;
  /// The workspace this sandbox serves.
  core::Uuid workspace;
  /// The entrypoint's whole environment.
  std::map<std::string, std::string> env;
  /// Memory limit in bytes; not applied by the process backend.
  std::uint64_t mem_bytes = 0;
  /// CPU limit; not applied by the process backend.
  std::uint32_t cpus = 0;

  friend bool operator==(const SandboxSpec&, const SandboxSpec&) = default;
};

/// Names one sandbox of a backend. Operations find the sandbox by `id` alone.
struct SandboxHandle {
  /// The backend's sandbox id ("proc-1", "proc-2", ... for the process backend).
  std::string id;
  /// The workspace, copied from the spec.
  core::Uuid workspace;

  friend bool operator==(const SandboxHandle&, const SandboxHandle&) = default;
};

enum class SandboxState : std::uint8_t {
  Created = 0,
  Running = 1,
  Frozen = 2,
  Stopped = 3,
  Gone = 4
};

/// The enumerator's name: "Created", "Running", "Frozen", "Stopped" or "Gone".
std::string_view state_name(SandboxState state);

/// The answer of `status`.
struct SandboxStatus {
  std::string id;
  core::Uuid workspace;
  /// The process id while the backend holds a process it has not reaped.
  std::optional<std::uint32_t> pid;
  SandboxState state = SandboxState::Created;

  friend bool operator==(const SandboxStatus&, const SandboxStatus&) = default;
};

/// One command to run inside a sandbox.
struct ExecRequest {
  /// Seconds until the command is killed; nullopt waits for ever.
  std::optional<std::uint64_t> timeout_secs;
  /// Program first, then its arguments.
  std::vector<std::string> argv;
  /// Fed to the command's standard input through a pipe; nullopt gives it the null device.
  std::optional<std::string> stdin;
  /// The command's whole environment.
  std::map<std::string, std::string> env;
};

/// What an exec produced.
struct ExecOutput {
  /// The exit code, or 137 when a signal ended the command (or the deadline did).
  std::int32_t exit_code = 0;
  std::string stdout;
  std::string stderr;
  bool timed_out = false;

  friend bool operator==(const ExecOutput&, const ExecOutput&) = default;
};

/// The error of every sandbox operation; its text is what callers show.
class SandboxError {
 public:
  enum class Kind : std::uint8_t { Io, Unsupported, NotFound, Spawn, ExecTimedOut };

  /// "io error: {}".
  static SandboxError io(core::IoError error);
  /// "operation not supported on this platform/backend: {}".
  static SandboxError unsupported(std::string text);
  /// "sandbox not found: {}" with the sandbox id.
  static SandboxError not_found(std::string id);
  /// "spawn/exec failed: {}".
  static SandboxError spawn(std::string text);
  /// "exec timed out".
  static SandboxError exec_timed_out();

  Kind kind() const { return kind_; }
  /// The carried text (for `Io` the system error's text; empty for `ExecTimedOut`).
  const std::string& text() const { return text_; }
  /// The display text.
  std::string to_string() const;

  friend bool operator==(const SandboxError&, const SandboxError&) = default;

 private:
  SandboxError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using SandboxResult = std::expected<T, SandboxError>;

/// A sandbox backend. Every operation but `tier` is a coroutine; the referenced arguments must
/// stay alive until the awaited operation completes. Implementations are safe to use from
/// several threads at once.
class SandboxBackend {
 public:
  virtual ~SandboxBackend() = default;

  /// Registers a sandbox made from a copy of `spec`; starts nothing.
  virtual boost::asio::awaitable<SandboxResult<SandboxHandle>> create(const SandboxSpec& spec) = 0;
  /// Starts the sandbox's entrypoint; a sandbox already running is left as it is.
  virtual boost::asio::awaitable<SandboxResult<void>> start(const SandboxHandle& handle) = 0;
  /// Stops the sandbox (it can be started again) and waits until its process is gone.
  virtual boost::asio::awaitable<SandboxResult<void>> stop(const SandboxHandle& handle) = 0;
  /// Suspends the sandbox.
  virtual boost::asio::awaitable<SandboxResult<void>> freeze(const SandboxHandle& handle) = 0;
  /// Forgets the sandbox, ending its process first. Its work directory stays on disk.
  virtual boost::asio::awaitable<SandboxResult<void>> destroy(const SandboxHandle& handle) = 0;
  /// Runs one command in a running sandbox and collects its output. Cancelling the await
  /// kills the command.
  virtual boost::asio::awaitable<SandboxResult<ExecOutput>> exec(const SandboxHandle& handle,
                                                                 const ExecRequest& request) = 0;
  /// Reports the sandbox's state, noticing a process that has exited on its own.
  virtual boost::asio::awaitable<SandboxResult<SandboxStatus>> status(
      const SandboxHandle& handle) = 0;
  /// The backend's isolation level, 0 for plain processes (see `core::Tier::from_backend_index`).
  virtual std::uint8_t tier() const = 0;
};

}  // namespace ostreld::sandbox
