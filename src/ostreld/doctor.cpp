#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "metadata.hpp"
#include "ostreld/config/config.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/host/render.hpp"
#include "ostreld/ostreld/commands.hpp"
#include "ostreld/ostreld/dispatcher.hpp"

namespace ostreld {

namespace fs = std::filesystem;

DoctorReport doctor_report(const fs::path& config, bool plain, const host::HostReport& host) {
  DoctorReport report;
  report.text = host::render_checks(host.checks, plain);
  report.blocking = std::ranges::any_of(
      host.checks, [](const host::Check& c) { return c.verdict == host::Verdict::Fail; });
  report.text += '\n';

  const auto loaded = config::Config::load(config);
  if (!loaded) {
    // The error may be the TOML reader's multi-line report, which ends in a line feed of its
    // own; it stays whole inside the line.
    report.text += fmt::format("  config   FAIL - {}\n", loaded.error().to_string());
    report.text += "           fix: run `ostreld setup`\n";
    report.blocking = true;
    return report;
  }
  report.text += fmt::format("  config   ok ({})\n", core::display_path(config));

  // Only whether the key file can be found: `status` is the one that reads and checks it.
  const std::string identity = core::display_path(loaded->identity_path);
  if (metadata_readable(loaded->identity_path)) {
    report.text += fmt::format("  identity ok ({})\n", identity);
  } else {
    report.text += fmt::format("  identity missing ({}) - run `ostreld enroll`\n", identity);
    report.blocking = true;
  }

  if (loaded->dev || loaded->relay_url.starts_with("mock://")) {
    report.text += fmt::format("  tunnel   dev relay ({}) - in-process, no live handshake\n",
                               loaded->relay_url);
  } else {
    report.text += fmt::format("  tunnel   {} - reachability ok; live auth handshake probe lands\n",
                               loaded->relay_url);
  }
  return report;
}

std::expected<void, core::DaemonError> doctor_command(const fs::path& config) {
  // `doctor` has no `--plain`: only the environment and the terminal decide.
  const bool plain = process_renders_plain(false);
  const DoctorReport report = doctor_report(config, plain, host::run_host_probes());
  if (auto printed = print_report(report.text); !printed)
    return printed;
  if (report.blocking)
    return std::unexpected(
        core::DaemonError::other("doctor found blocking issues (see report above)"));
  return {};
}

}  // namespace ostreld
