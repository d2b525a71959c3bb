#pragma once
// The launchd job of the daemon and the `launchctl` tool that drives it.
//
//     LaunchdManager launchd;
//     auto report = launchd.restart();   // runs `launchctl kickstart -k system/<label>` as root
//     if (!report) return wrap(report.error());

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostreld/core/error.hpp"
#include "ostreld/service/service.hpp"

namespace ostreld::service {

/// The job's label.
inline constexpr std::string_view LAUNCHD_LABEL = "io.tide-furnace.ostreld";
/// The property list's file name.
inline constexpr std::string_view LAUNCHD_PLIST_NAME = "io.tide-furnace.ostreld.plist";
/// The system-wide property list, used when the effective user is root.
inline constexpr std::string_view LAUNCHD_SYSTEM_PLIST =
    "/Library/LaunchDaemons/io.tide-furnace.ostreld.plist";

/// The property list of the job: `exe --config <config> run`, run at load, kept alive, standard
/// output and error into `ostreld.out.log` and `ostreld.err.log` in `data_dir`. Paths appear in
/// their display form with `&`, `<` and `>` escaped, so any path gives a well-formed list.
std::string render_plist(const std::filesystem::path& exe, const std::filesystem::path& config,
                         const std::filesystem::path& data_dir);

/// The property-list path for effective user `euid` and the raw bytes of `HOME` (nullopt when
/// unset): the system-wide list for root, else `HOME/Library/LaunchAgents/<name>` when HOME is
/// set and not empty, else none. Pure.
std::optional<std::filesystem::path> launchd_plist_path_for(std::uint32_t euid,
                                                            const std::optional<std::string>& home);

/// `launchd_plist_path_for` with this process's effective user id and `HOME`.
std::optional<std::filesystem::path> launchd_plist_path();

/// The domain target a restart names: "system/<label>" for root, else "gui/<euid>/<label>".
std::string launchd_restart_target(std::uint32_t euid);

/// The debug form of an argument list: `["a", "b"]`.
std::string debug_args(std::span<const std::string> args);

/// Runs `launchctl` (found through `PATH`) with `args`, with the daemon's standard streams and
/// environment, and waits for it (retrying interrupted waits). Errors are `DaemonError::other`:
/// "failed to run launchctl {args}: {system error}" when it cannot be started, "launchctl {args}
/// exited with {status}" ("exit status: N", or "signal: N (NAME)") when it did not succeed.
std::expected<void, core::DaemonError> run_launchctl(std::span<const std::string> args);

/// Where a `LaunchdManager` reads the effective user id and `HOME` from, anew on every
/// operation. The defaults read this process's.
struct LaunchdHost {
  std::function<std::uint32_t()> euid;
  std::function<std::optional<std::string>()> home;
};

/// The launchd service manager. It holds no job state: launchd does.
class LaunchdManager final : public ServiceManager {
 public:
  LaunchdManager();
  explicit LaunchdManager(LaunchdHost host);

  /// "launchd".
  std::string_view name() const override;
  /// `render_plist` with the default data directory (not the configuration's `data_dir`).
  std::expected<std::string, core::DaemonError> render(
      const std::filesystem::path& exe, const std::filesystem::path& config) const override;
  /// Creates the data and property-list directories, writes the list atomically, runs
  /// `launchctl unload <plist>` (its failure ignored: the job may not be loaded) and
  /// `launchctl load -w <plist>`. "wrote {plist} and ran `launchctl load -w`". Without a
  /// property-list path: "no launchd plist path resolved". A failed load leaves the list.
  std::expected<std::string, core::DaemonError> install(
      const std::filesystem::path& exe, const std::filesystem::path& config) override;
  /// "no launchd plist installed" when there is no path or no file (no `launchctl` is run);
  /// else `launchctl unload -w <plist>` (failure ignored), removal of the file, "unloaded +
  /// removed {plist}".
  std::expected<std::string, core::DaemonError> uninstall() override;
  /// `launchctl kickstart -k <target>`; "ran `launchctl kickstart -k {target}`".
  std::expected<std::string, core::DaemonError> restart() override;

 private:
  std::uint32_t euid() const;
  std::optional<std::string> home() const;
  LaunchdHost host_;
};

}  // namespace ostreld::service
