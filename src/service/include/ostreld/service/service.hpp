#pragma once
// The interface through which the daemon talks to the service manager that runs it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ostreld/core/error.hpp"

namespace ostreld::service {

/// A service manager's view of the daemon's job. Every operation runs to completion before it
/// returns, blocking its caller while an external tool runs; none keeps state between calls.
/// Implementations are used from one thread at a time.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  /// The manager's name.
  virtual std::string_view name() const = 0;
  /// The job definition that starts `<exe> --config <config> run`.
  virtual std::expected<std::string, core::DaemonError> render(
      const std::filesystem::path& exe, const std::filesystem::path& config) const = 0;
  /// Writes the job definition and loads it; a one-line report.
  virtual std::expected<std::string, core::DaemonError> install(
      const std::filesystem::path& exe, const std::filesystem::path& config) = 0;
  /// Unloads the job and removes its definition; a one-line report.
  virtual std::expected<std::string, core::DaemonError> uninstall() = 0;
  /// Stops the running instance and starts the job again (so a swapped executable runs); a
  /// one-line report.
  virtual std::expected<std::string, core::DaemonError> restart() = 0;
};

}  // namespace ostreld::service
