#pragma once
// The local report commands: what the installation's files say, and their removal.

#include <expected>
#include <filesystem>
#include <string>

#include "ostreld/core/error.hpp"

namespace ostreld {

/// The `status` report for the configuration at `config`: the configuration's state and, when it
/// loads, its organisation, mode, relay, identity key state and data directory. Every failure
/// becomes a line of the report, so this never returns an error; the `expected` keeps the
/// signature of the other commands.
std::expected<std::string, core::DaemonError> status_command(const std::filesystem::path& config);

/// The `uninstall` report: lists the configuration file, the identity key file and the data
/// directory (the default data directory when the configuration cannot be loaded) and, with
/// `yes`, removes each that exists (a symbolic link is removed as a link). `dry_run` wins over
/// `yes`: nothing is removed. A failed removal ends the command with `DaemonError::Io`; what was
/// removed before it stays removed.
std::expected<std::string, core::DaemonError> uninstall_command(const std::filesystem::path& config,
                                                                bool yes, bool dry_run);

/// `uninstall_command` with the directory to remove when the configuration cannot be loaded
/// given explicitly (the three-argument form uses the default data directory of
/// `core::default_dirs`).
std::expected<std::string, core::DaemonError> uninstall_command(
    const std::filesystem::path& config, bool yes, bool dry_run,
    const std::filesystem::path& fallback_data_dir);

}  // namespace ostreld
