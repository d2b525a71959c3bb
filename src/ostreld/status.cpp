/*
 * Implements the status and uninstall commands as text reports. status loads the configuration;
 * when that fails it reports "not configured" with the reason rather than returning an error, and
 * otherwise it shows the org, mode, relay, identity state and data dir. uninstall builds a list of
 * paths from the configuration, or from a fallback data dir when the configuration cannot load.
 * For each path that exists, it reports, removes or skips it depending on the dry-run and yes
 * flags.
 */
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "metadata.hpp"
#include "ostreld/config/config.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/core/paths.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/ostreld/commands.hpp"

namespace ostreld {
namespace {

namespace fs = std::filesystem;

// Three states: no readable metadata, present but failing to load, or loaded with the first 16
// characters of its fingerprint shown.
std::string identity_state(const fs::path& path) {
  if (!metadata_readable(path))
    return fmt::format("absent ({})", core::display_path(path));
  auto identity = core::Identity::load(path);
  if (!identity)
    return "present but unreadable: " + identity.error().to_string();
  return fmt::format("present (fp {})", identity->fingerprint().substr(0, 16));
}

/// Removes `path`: a directory (not reached through a symbolic link) with everything below
/// it, anything else (a symbolic link included) as itself.
std::error_code remove_path(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a directory is removed as a link and the
  // directory it points to is left alone.
  const auto status = fs::symlink_status(path, ec);
  if (ec)
    return ec;
  if (fs::is_directory(status)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  return ec;
}

}  // namespace

std::expected<std::string, core::DaemonError> status_command(const fs::path& config) {
  std::string out = "ostrel daemon status\n";
  out += fmt::format("  config:   {}\n", core::display_path(config));
  auto loaded = config::Config::load(config);
  // A load failure becomes part of the report, not an error: the command still succeeds.
  if (!loaded) {
    out += "  state:    not configured\n";
    out += fmt::format("  reason:   {}\n", loaded.error().to_string());
    out += "  fix:      run `ostreld setup`\n";
    return out;
  }
  const config::Config& c = *loaded;
  out += "  state:    configured\n";
  // The org came from the control plane at enrollment: shown safe, as one line.
  out +=
      fmt::format("  org:      {}\n", c.org ? core::safe_text(c.org->to_string()) : "not enrolled");
  out += fmt::format("  mode:     {}\n", c.mode.debug_name());
  out += fmt::format("  relay:    {}\n", c.relay_url);
  out += fmt::format("  identity: {}\n", identity_state(c.identity_path));
  out += fmt::format("  data dir: {}\n", core::display_path(c.data_dir));
  return out;
}

std::expected<std::string, core::DaemonError> uninstall_command(const fs::path& config, bool yes,
                                                                bool dry_run) {
  return uninstall_command(config, yes, dry_run, core::default_dirs().data_dir);
}

std::expected<std::string, core::DaemonError> uninstall_command(const fs::path& config, bool yes,
                                                                bool dry_run,
                                                                const fs::path& fallback_data_dir) {
  std::string out =
      dry_run ? "uninstall plan (dry-run \u2014 nothing will change):\n" : "uninstalling ostrel:\n";
  // A configuration that cannot be loaded only changes which paths are removed.
  const auto loaded = config::Config::load(config);
  out +=
      "  \u2022 unload + remove the launchd plist `io.tide-furnace.ostreld` (run by the packaged "
      "uninstaller)\n";
  // The kernel-mode lines appear only when the configuration loads and says Kernel.
  if (loaded && loaded->mode == core::Mode::Kernel) {
    out += "  \u2022 kernel mode detected:\n";
    out += "      - unload tf_guard.ko (rmmod) and remove the DKMS source package\n";
    out += "      - remove the MOK key enrolled for module signing (mokutil --delete)\n";
    out += "      (these are described; performed by the packaged uninstaller)\n";
  }

  // The config file is always listed first. A loaded configuration adds its identity path and data
  // dir; otherwise only the fallback data dir is added.
  std::vector<fs::path> paths{config};
  if (loaded) {
    paths.push_back(loaded->identity_path);
    paths.push_back(loaded->data_dir);
  } else {
    paths.push_back(fallback_data_dir);
  }

  for (const auto& path : paths) {
    // A path that does not exist (or a dangling link) is neither listed nor touched.
    if (!metadata_readable(path))
      continue;
    const std::string shown = core::display_path(path);
    // dry_run wins over yes, so with both set nothing is removed. The first removal that fails
    // returns an error, and removals already made stay done.
    if (dry_run) {
      out += fmt::format("  \u2022 would remove {}\n", shown);
    } else if (yes) {
      if (const auto ec = remove_path(path))
        return std::unexpected(core::DaemonError::io(ec));
      out += fmt::format("  \u2022 removed {}\n", shown);
    } else {
      out += fmt::format("  \u2022 skipped {} (pass --yes to remove, or --dry-run to preview)\n",
                         shown);
    }
  }
  // The closing line appears only when something may actually have been removed.
  if (yes && !dry_run)
    out += "  done. re-run `ostreld setup` to reinstall.\n";
  return out;
}

}  // namespace ostreld
