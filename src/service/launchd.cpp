/*
 * Installs, removes and restarts the daemon as a launchd job. render_plist builds the job's
 * property list from the executable, the config path and a data directory. The plist location and
 * the launchctl domain both depend on the effective uid: root uses the system location, and other
 * users use a per-user location under HOME. LaunchdManager reads the uid and HOME through an
 * injectable LaunchdHost. Install writes the plist, then unloads and reloads the job; uninstall
 * unloads the job and then deletes the file. run_launchctl runs launchctl and turns a failed
 * spawn, a failed wait or a non-zero exit into a DaemonError.
 */
#include "ostreld/service/launchd.hpp"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ostreld/core/atomic_file.hpp"
#include "ostreld/core/paths.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/platform/platform.hpp"
#include "ostreld/platform/spawn.hpp"

namespace ostreld::service {
namespace {

namespace fs = std::filesystem;
using core::DaemonError;

/// A path's display form as property-list text.
std::string xml_text(const fs::path& path) {
  // Only &, < and > are replaced; quotes and all other bytes are copied as they are. For example,
  // a/b&c becomes a/b&amp;c.
  std::string out;
  for (char c : core::display_path(path)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The exit code takes priority, then the signal. For example, signal 9 gives "signal: 9
// (SIGKILL)". sigabbrev_np returns null for a number it does not know, which gives the plain form.
// A status with neither field gets the fixed text.
std::string describe_exit(const platform::ExitStatus& status) {
  if (status.code)
    return fmt::format("exit status: {}", *status.code);
  if (status.signal) {
    const char* abbrev = ::sigabbrev_np(*status.signal);
    if (abbrev != nullptr)
      return fmt::format("signal: {} (SIG{})", *status.signal, abbrev);
    return fmt::format("signal: {}", *status.signal);
  }
  return "unknown exit status";
}

// create_directories also succeeds when the directory already exists, so only a set error_code is
// reported.
std::expected<void, DaemonError> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(DaemonError::io(ec));
  return {};
}

}  // namespace

// ProgramArguments becomes: exe --config <config> run. RunAtLoad and KeepAlive are both true.
// Standard output and standard error go to two log files inside data_dir. Paths are escaped with
// xml_text, but the label is inserted as it is.
std::string render_plist(const fs::path& exe, const fs::path& config, const fs::path& data_dir) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += fmt::format("\t<key>Label</key>\n\t<string>{}</string>\n", LAUNCHD_LABEL);
  out += "\t<key>ProgramArguments</key>\n\t<array>\n";
  out += fmt::format("\t\t<string>{}</string>\n", xml_text(exe));
  out += "\t\t<string>--config</string>\n";
  out += fmt::format("\t\t<string>{}</string>\n", xml_text(config));
  out += "\t\t<string>run</string>\n";
  out += "\t</array>\n";
  out += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  out += "\t<key>KeepAlive</key>\n\t<true/>\n";
  out += fmt::format("\t<key>StandardOutPath</key>\n\t<string>{}</string>\n",
                     xml_text(data_dir / "ostreld.out.log"));
  out += fmt::format("\t<key>StandardErrorPath</key>\n\t<string>{}</string>\n",
                     xml_text(data_dir / "ostreld.err.log"));
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

// Example: euid 501 with HOME=/Users/x gives /Users/x/Library/LaunchAgents/ followed by
// LAUNCHD_PLIST_NAME. An unset or empty HOME gives nullopt rather than a relative path, and
// install then fails.
std::optional<fs::path> launchd_plist_path_for(std::uint32_t euid,
                                               const std::optional<std::string>& home) {
  if (euid == 0)
    return fs::path(LAUNCHD_SYSTEM_PLIST);
  if (home && !home->empty())
    return fs::path(*home) / "Library" / "LaunchAgents" / LAUNCHD_PLIST_NAME;
  return std::nullopt;
}

std::optional<fs::path> launchd_plist_path() {
  return launchd_plist_path_for(platform::effective_uid(), platform::env_var("HOME"));
}

// Example: euid 0 gives system/<label>, and euid 501 gives gui/501/<label>.
std::string launchd_restart_target(std::uint32_t euid) {
  if (euid == 0)
    return fmt::format("system/{}", LAUNCHD_LABEL);
  return fmt::format("gui/{}/{}", euid, LAUNCHD_LABEL);
}

// Produces a list such as ["load", "-w", "/p"], with each argument quoted by debug_quote. It is
// used only in error messages.
std::string debug_args(std::span<const std::string> args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += core::debug_quote(args[i]);
  }
  out += "]";
  return out;
}

// argv[0] is the bare name launchctl, and the whole current environment is passed on. Stdio is
// inherited, so launchctl's own output goes straight to the user.
std::expected<void, DaemonError> run_launchctl(std::span<const std::string> args) {
  platform::SpawnRequest request;
  request.argv.push_back("launchctl");
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = platform::environment();
  request.stdin_mode = platform::StdioMode::Inherit;
  request.stdout_mode = platform::StdioMode::Inherit;
  request.stderr_mode = platform::StdioMode::Inherit;
  auto child = platform::spawn_process(request);
  if (!child) {
    return std::unexpected(
        DaemonError::other(fmt::format("failed to run launchctl {}: {}", debug_args(args),
                                       core::IoError(child.error()).to_string())));
  }
  auto status = platform::wait_blocking(child->pid);
  if (!status) {
    return std::unexpected(
        DaemonError::other(fmt::format("failed to run launchctl {}: {}", debug_args(args),
                                       core::IoError(status.error()).to_string())));
  }
  // A child killed by a signal has no exit code, so it counts as a failure here just like a
  // non-zero code.
  if (!status->code || *status->code != 0) {
    return std::unexpected(DaemonError::other(
        fmt::format("launchctl {} exited with {}", debug_args(args), describe_exit(*status))));
  }
  return {};
}

// The default hooks call the platform directly.
LaunchdManager::LaunchdManager()
    : LaunchdManager(LaunchdHost{
          .euid = [] { return platform::effective_uid(); },
          .home = [] { return platform::env_var("HOME"); },
      }) {}

LaunchdManager::LaunchdManager(LaunchdHost host) : host_(std::move(host)) {}

// An empty hook falls back to the platform call, so a LaunchdHost with only one hook set still
// works.
std::uint32_t LaunchdManager::euid() const {
  return host_.euid ? host_.euid() : platform::effective_uid();
}

std::optional<std::string> LaunchdManager::home() const {
  return host_.home ? host_.home() : platform::env_var("HOME");
}

std::string_view LaunchdManager::name() const {
  return "launchd";
}

std::expected<std::string, DaemonError> LaunchdManager::render(const fs::path& exe,
                                                               const fs::path& config) const {
  // The data directory comes from the same uid and HOME that install uses, so this is the text
  // install would write.
  return render_plist(exe, config, core::default_dirs_for(euid(), home()).data_dir);
}

std::expected<std::string, DaemonError> LaunchdManager::install(const fs::path& exe,
                                                                const fs::path& config) {
  // The uid and HOME are read once so that the plist path and the data directory are derived from
  // the same values.
  const std::uint32_t uid = euid();
  const std::optional<std::string> home_dir = home();
  auto plist = launchd_plist_path_for(uid, home_dir);
  if (!plist)
    return std::unexpected(DaemonError::other("no launchd plist path resolved"));
  const fs::path data_dir = core::default_dirs_for(uid, home_dir).data_dir;
  // The plist's log paths point into this directory, so it is created before anything is written.
  if (auto made = create_dirs(data_dir); !made)
    return std::unexpected(made.error());
  const std::string text = render_plist(exe, config, data_dir);
  if (auto made = create_dirs(plist->parent_path()); !made)
    return std::unexpected(made.error());
  if (auto written =
          core::write_file_atomically(*plist, text, core::FilePermissions::keep_existing());
      !written)
    return std::unexpected(DaemonError::io(written.error()));
  const std::string path_text = plist->native();
  const std::vector<std::string> unload{"unload", path_text};
  (void)run_launchctl(unload);
  // With -w, launchctl also clears a disabled state so that the job loads.
  const std::vector<std::string> load{"load", "-w", path_text};
  if (auto loaded = run_launchctl(load); !loaded)
    return std::unexpected(loaded.error());
  return fmt::format("wrote {} and ran `launchctl load -w`", core::display_path(*plist));
}

std::expected<std::string, DaemonError> LaunchdManager::uninstall() {
  auto plist = launchd_plist_path_for(euid(), home());
  // stat is used only as an existence test. An unresolved path or a missing file is reported as
  // success with a message, so running uninstall twice is not an error.
  struct stat st {};
  if (!plist || ::stat(plist->c_str(), &st) != 0)
    return std::string("no launchd plist installed");
  const std::vector<std::string> unload{"unload", "-w", plist->native()};
  (void)run_launchctl(unload);
  // last_os_error reads errno right after unlink, before anything else can change it.
  if (::unlink(plist->c_str()) != 0)
    return std::unexpected(DaemonError::io(core::IoError::last_os_error()));
  return fmt::format("unloaded + removed {}", core::display_path(*plist));
}

std::expected<std::string, DaemonError> LaunchdManager::restart() {
  // kickstart -k kills a running instance before starting it again.
  const std::string target = launchd_restart_target(euid());
  const std::vector<std::string> args{"kickstart", "-k", target};
  if (auto ran = run_launchctl(args); !ran)
    return std::unexpected(ran.error());
  return fmt::format("ran `launchctl kickstart -k {}`", target);
}

}  // namespace ostreld::service
