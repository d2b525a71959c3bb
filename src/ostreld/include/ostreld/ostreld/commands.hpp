#pragma once
// The local commands: the host check and plan of `setup` and `doctor`, what the installation's
// files say, and their removal.

#include <expected>
#include <filesystem>
#include <string>

#include "ostreld/core/error.hpp"
#include "ostreld/core/paths.hpp"
#include "ostreld/host/checks.hpp"
#include "ostreld/ostreld/cli.hpp"

namespace ostreld {

/// The `setup` report for the configuration path `config`: probes the host, resolves the mode,
/// the isolation tier and the resources, and returns either the human plan (in the plain glyph
/// set when `args.plain`, which the caller has made the effective rendering decision) or, with
/// `args.json`, the JSON document of the steps. Only the human form with `args.yes` writes: the
/// configuration (validated first, then replaced crash-safely) and, when no file exists at its
/// `identity_path`, a new identity key with mode 0600; an existing key file is left untouched.
/// A blocking host check is an error: "preflight has blocking failures: {detail}", followed in
/// the JSON form by a line feed and the document. A validation failure of the built
/// configuration is its `DaemonError::Config` and nothing is written.
std::expected<std::string, core::DaemonError> setup_command(const std::filesystem::path& config,
                                                            const SetupArgs& args);

/// `setup_command` with the host report and the default directories given (the two-argument
/// form uses `host::run_host_probes()` and `core::default_dirs()`).
std::expected<std::string, core::DaemonError> setup_command(const std::filesystem::path& config,
                                                            const SetupArgs& args,
                                                            const host::HostReport& host,
                                                            const core::DefaultDirs& dirs);

/// What `doctor` found.
struct DoctorReport {
  /// The whole report: the check list, an empty line, then the configuration, identity and
  /// tunnel lines (only a failure line and its fix when the configuration does not load).
  std::string text;
  /// A check failed, the configuration did not load or the identity key file cannot be found.
  bool blocking = false;
};

/// The doctor report of `host` and the installation at `config`, in the plain or the Unicode
/// glyph set. The identity line only looks for the key file; nothing is connected to.
DoctorReport doctor_report(const std::filesystem::path& config, bool plain,
                           const host::HostReport& host);

/// `doctor`: plain output when `NO_COLOR` is present or standard output is not a terminal;
/// prints the report of `host::run_host_probes()` on standard output in one piece, then fails
/// with "doctor found blocking issues (see report above)" when it is blocking. A report that
/// cannot be written is `DaemonError::Io`.
std::expected<void, core::DaemonError> doctor_command(const std::filesystem::path& config);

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
