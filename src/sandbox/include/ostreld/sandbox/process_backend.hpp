#pragma once
// The sandbox backend without isolation: each sandbox's entrypoint is a plain child process.

#include <atomic>
#include <cstdint>
#include <memory>

#include "ostreld/sandbox/sandbox.hpp"

namespace ostreld::sandbox {

/// Runs every sandbox as a child process in its work directory, with exactly the spec's
/// environment, standard input from the null device and its output sent to the null device.
/// Memory and CPU limits and the isolation section are carried, never applied.
///
/// Ownership: the backend owns every child it spawns. A child it lets go of without having
/// reaped it (entry dropped, backend destroyed, exec abandoned or timed out) is sent SIGKILL and
/// reaped in the background, so destroying the backend leaves no entrypoint running.
///
/// Expects SIGPIPE to be ignored (`platform::process_startup`), as feeding an exec's input to a
/// command that stopped reading it must fail with EPIPE rather than end the daemon.
class ProcessBackend final : public SandboxBackend {
 public:
  ProcessBackend();
  ~ProcessBackend() override;
  ProcessBackend(const ProcessBackend&) = delete;
  ProcessBackend& operator=(const ProcessBackend&) = delete;

  boost::asio::awaitable<SandboxResult<SandboxHandle>> create(const SandboxSpec& spec) override;
  boost::asio::awaitable<SandboxResult<void>> start(const SandboxHandle& handle) override;
  boost::asio::awaitable<SandboxResult<void>> stop(const SandboxHandle& handle) override;
  /// Always fails: `Unsupported` for a known sandbox, `NotFound` otherwise.
  boost::asio::awaitable<SandboxResult<void>> freeze(const SandboxHandle& handle) override;
  boost::asio::awaitable<SandboxResult<void>> destroy(const SandboxHandle& handle) override;
  /// Standard input is fed while the output is collected, so a command that writes before it
  /// reads never stalls on a full pipe. A command that stops reading its input early is not an
  /// error. The deadline counts from the spawn; when it passes, the command is killed and the
  /// result is exit code 137, empty outputs and `timed_out`.
  boost::asio::awaitable<SandboxResult<ExecOutput>> exec(const SandboxHandle& handle,
                                                         const ExecRequest& request) override;
  boost::asio::awaitable<SandboxResult<SandboxStatus>> status(const SandboxHandle& handle) override;
  /// 0: the process tier.
  std::uint8_t tier() const override { return 0; }

 private:
  struct Table;
  std::unique_ptr<Table> table_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace ostreld::sandbox
