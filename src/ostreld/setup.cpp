/*
 * Implements the setup command. It probes the host, derives an isolation tier and records each
 * decision as a Step in a SetupReport, which ends as completed, dry run or blocked. A failing
 * preflight check stops the run with an error, and that error carries the JSON report when JSON
 * output is asked for. With JSON the report is the whole output and nothing is written. Otherwise
 * a human plan is rendered, and only with `--yes` does apply() validate and save the configuration
 * and create an identity when none is on disk. The plan's capacity figures come from constants
 * that are separate from the ones written to the file.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "metadata.hpp"
#include "ostreld/config/config.hpp"
#include "ostreld/core/endpoints.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/core/version.hpp"
#include "ostreld/host/render.hpp"
#include "ostreld/ostreld/commands.hpp"
#include "ostreld/platform/platform.hpp"

namespace ostreld {
namespace {

namespace fs = std::filesystem;
using core::DaemonError;

// The verdict of one step; step_verdict_name gives the lowercase word the JSON document carries
// for it.
enum class StepVerdict : std::uint8_t { Ok, Skipped, Blocked };

std::string_view step_verdict_name(StepVerdict v) {
  switch (v) {
    case StepVerdict::Ok:
      return "ok";
    case StepVerdict::Skipped:
      return "skipped";
    case StepVerdict::Blocked:
      return "blocked";
  }
  return "";
}

// One decision in the report: a stable id, a label, a free-text detail and a verdict. to_json
// serializes them with verdict placed before detail.
struct Step {
  std::string id;
  std::string label;
  std::string detail;
  StepVerdict verdict;
};

// How the run ended; only a Blocked outcome fills detail and emits it in the JSON.
struct SetupOutcome {
  enum class Kind : std::uint8_t { Completed, DryRun, Blocked };
  Kind kind;
  /// The blocked detail.
  std::string detail;
};

/// The decisions of one run, as the JSON document shows them.
struct SetupReport {
  std::vector<Step> steps;
  SetupOutcome outcome;
  core::Mode mode;
  bool token_supplied;
  core::Tier tier;
};

// The figures the plan shows. The written configuration has capacity values of its own, so the
// plan says "1 workspaces" while the file says 4.
constexpr std::string_view PLAN_DATA_DIR = "/var/lib/ostrel";
constexpr std::uint32_t PLAN_WORKSPACES = 1;
constexpr std::uint64_t PLAN_MEMORY_PER_WORKSPACE = 1;

// Values build_config writes into the saved configuration, independent of the PLAN_ figures;
// 4294967296 bytes is 4 GiB per workspace.
constexpr std::uint32_t CONFIG_WORKSPACES = 4;
constexpr std::uint32_t CONFIG_CPUS_PER_WORKSPACE = 2;
constexpr std::uint64_t CONFIG_MEMORY_PER_WORKSPACE = 4294967296;

// Online processors capped at 8, falling back to 1 when the count is unknown or zero: 16 online
// gives 8, and 4 gives 4. Only the plan and the detect_resources step use this; the saved file
// keeps CONFIG_CPUS_PER_WORKSPACE.
unsigned cpus_per_workspace() {
  const auto online = platform::online_processors();
  if (!online || *online == 0)
    return 1;
  return std::min(*online, 8u);
}

// The checks run in order, so a Linux host with both KVM and user namespaces gets MicroVm, and any
// host that is not Linux gets Process.
core::Tier derive_tier(const host::HostReport& host) {
  if (host.linux && host.kvm)
    return core::Tier::MicroVm;
  if (host.linux && host.userns)
    return core::Tier::Container;
  return core::Tier::Process;
}

// The step starts as Ok and turns Blocked only when the worst verdict is Fail; a Warn keeps it Ok
// and only adds a note to the detail.
Step preflight_step(const host::HostReport& host) {
  const std::size_t count = host.checks.size();
  Step step{"preflight", "preflight probe", "", StepVerdict::Ok};
  switch (host::worst_verdict(host.checks)) {
    case host::Verdict::Ok:
      step.detail = fmt::format("{} checks, worst verdict {}", count, "[ok]");
      break;
    case host::Verdict::Warn:
      step.detail = fmt::format("{} (proceeding; warnings are non-blocking)",
                                fmt::format("{} checks, worst verdict {}", count, "[warn]"));
      break;
    case host::Verdict::Fail:
      step.detail = fmt::format("{} checks, worst verdict {}", count, "[fail]");
      step.verdict = StepVerdict::Blocked;
      break;
  }
  return step;
}

/// The blocked detail of the first failing check, or nullopt when none fails.
std::optional<std::string> blocked_detail(const host::HostReport& host) {
  // Only the first failing check in probe order is reported, and its fix text, when present, wins
  // over the name-and-detail form.
  const auto failing = std::ranges::find_if(
      host.checks, [](const host::Check& c) { return c.verdict == host::Verdict::Fail; });
  if (failing == host.checks.end())
    return std::nullopt;
  if (failing->fix)
    return *failing->fix;
  return fmt::format("{}: {}", failing->name, failing->detail);
}

/// The document in the pretty layout, its keys in the order the readers of the progress
/// document expect (not the records' declaration order).
std::string to_json(const SetupReport& report) {
  using Json = nlohmann::ordered_json;
  // Each step object is built key by key, so ordered_json keeps id, label, verdict and detail in
  // that order.
  Json steps = Json::array();
  for (const Step& step : report.steps) {
    Json s = Json::object();
    s["id"] = step.id;
    s["label"] = step.label;
    s["verdict"] = step_verdict_name(step.verdict);
    s["detail"] = step.detail;
    steps.push_back(std::move(s));
  }
  Json outcome = Json::object();
  switch (report.outcome.kind) {
    case SetupOutcome::Kind::Completed:
      outcome["result"] = "completed";
      break;
    case SetupOutcome::Kind::DryRun:
      outcome["result"] = "dry_run";
      break;
    case SetupOutcome::Kind::Blocked:
      outcome["result"] = "blocked";
      outcome["detail"] = report.outcome.detail;
      break;
  }
  Json doc = Json::object();
  doc["version"] = core::VERSION;
  doc["mode"] = report.mode.name();
  doc["tier"] = report.tier.name();
  doc["token_supplied"] = report.token_supplied;
  doc["steps"] = std::move(steps);
  doc["outcome"] = std::move(outcome);
  // dump throws on strings that are not valid UTF-8, such as a probe detail. The fallback replaces
  // those bytes, so the caller still gets a one-line JSON error object.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    Json error = Json::object();
    error["error"] = fmt::format("failed to serialize setup json: {}", e.what());
    return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// Any mode other than Kernel is shown as userspace.
std::string_view mode_shown(core::Mode mode) {
  return mode == core::Mode::Kernel ? "kernel-enforced" : "userspace";
}

std::string_view tier_shown(core::Tier tier) {
  switch (tier) {
    case core::Tier::MicroVm:
      return "microVM (KVM)";
    case core::Tier::Container:
      return "container (OCI)";
    case core::Tier::Process:
      return "process (dev - NOT isolation)";
  }
  return "";
}

/// The human plan: the check list, then the setup heading and one line per decision.
std::string render_plan(const host::HostReport& host, core::Mode mode, core::Tier tier,
                        unsigned cpus, bool plain) {
  // plain picks the glyph set and is also passed to render_checks, so the check list and the
  // decision lines use the same glyphs.
  const host::Glyphs& g = host::Glyphs::select(plain);
  const std::string_view b = g.bar;
  std::string out = host::render_checks(host.checks, plain);
  out += '\n';
  out += fmt::format("{} ready to set up {} review\n", g.diamond, g.dash);
  // Setup never knows an organisation: enrollment comes later.
  out += fmt::format("{}  org            {}\n", b, "-");
  out += fmt::format("{}  mode           {}\n", b, mode_shown(mode));
  out += fmt::format("{}  isolation tier {}\n", b, tier_shown(tier));
  out += fmt::format("{}  data dir       {}\n", b, PLAN_DATA_DIR);
  // Uses the PLAN_ constants with the detected cpu count, not the CONFIG_ values that apply()
  // writes.
  out += fmt::format("{}  capacity       {} workspaces {} {} cpus {} {} each\n", b, PLAN_WORKSPACES,
                     g.separator, cpus, g.separator, host::format_bytes(PLAN_MEMORY_PER_WORKSPACE));
  out += fmt::format("{}  will create    system user `ostrel` (no shell, no home)\n", b);
  out += fmt::format("{}  will write     /etc/ostrel/config.toml\n", b);
  out += fmt::format("{}  will install   systemd unit ostreld.service\n", b);
  out += fmt::format("{}  identity       ed25519 keypair (never leaves this host)\n", b);
  if (mode == core::Mode::Kernel)
    out += fmt::format("{}  kernel mode    builds + loads tf_guard.ko (DKMS)\n", b);
  // Nothing is read from the terminal: `--yes` is the answer.
  out += fmt::format("{}  proceed? (Y/n)\n", b);
  return out;
}

config::Config build_config(const fs::path& config_path, const SetupArgs& args, core::Mode mode,
                            const core::DefaultDirs& dirs) {
  // `dev`, the heartbeat, the update settings and, unless one is given, the control plane keep
  // the record's own defaults.
  config::Config c;
  c.mode = mode;
  // relay_url always gets a value, using the default relay when none is given; control_plane_url
  // is overwritten only when one is given.
  c.relay_url = args.relay_url.value_or(std::string(core::DEFAULT_RELAY_URL));
  if (args.control_plane_url)
    c.control_plane_url = *args.control_plane_url;
  c.data_dir = dirs.data_dir;
  // The key goes beside the config file, or into dirs.app_dir when the path has no parent. So
  // /etc/ostrel/config.toml gives /etc/ostrel/identity.pem, and a bare config.toml gives
  // app_dir/identity.pem.
  const fs::path parent = config_path.parent_path();
  c.identity_path = (parent.empty() ? dirs.app_dir : parent) / "identity.pem";
  // The audit log sits under the data dir taken from dirs, not from args.
  c.audit_log_path = c.data_dir / "audit.jsonl";
  c.max_workspaces = CONFIG_WORKSPACES;
  c.per_ws_cpus = CONFIG_CPUS_PER_WORKSPACE;
  c.per_ws_mem_bytes = CONFIG_MEMORY_PER_WORKSPACE;
  return c;
}

/// Writes the configuration and, when none exists, the identity; returns the closing lines.
std::expected<std::string, DaemonError> apply(const fs::path& config_path, const SetupArgs& args,
                                              core::Mode mode, const core::DefaultDirs& dirs) {
  const config::Config config = build_config(config_path, args, mode, dirs);
  // Validation runs before save, so an invalid configuration never reaches the disk, and a failed
  // save returns before any identity is touched.
  if (auto valid = config.validate(); !valid)
    return std::unexpected(std::move(valid.error()));
  if (auto saved = config.save(config_path); !saved)
    return std::unexpected(std::move(saved.error()));

  std::string out =
      fmt::format("\n  wrote {} (mode {}, {} workspaces)\n", core::display_path(config_path),
                  mode.debug_name(), config.max_workspaces);

  // An existing key file is the daemon's identity, whatever state it is in: never replaced.
  if (!metadata_readable(config.identity_path)) {
    // Parent directories are created first so the key save has a place to land; an empty parent
    // means the current directory, which needs nothing.
    if (const fs::path dir = config.identity_path.parent_path(); !dir.empty()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec)
        return std::unexpected(DaemonError::io(ec));
    }
    // The key lives only in this scope; its seed is wiped when it is released.
    auto identity = core::Identity::generate();
    if (!identity)
      return std::unexpected(core::err_generate_identity(identity.error()));
    if (auto saved = identity->save(config.identity_path); !saved)
      return std::unexpected(core::err_save_identity(saved.error()));
    out += fmt::format("  generated identity: {}\n", core::display_path(config.identity_path));
  }

  out += "  service: launchd job `io.tide-furnace.ostreld` (RunAtLoad + KeepAlive)\n";
  // The enroll hint depends only on whether a token was given, never on its value.
  if (args.token) {
    out += "  next: run `ostreld enroll --token TOKEN` to link the org (burned on first use)\n";
  } else {
    out += "  next: run `ostreld enroll` to link this daemon to your org\n";
  }
  return out;
}

}  // namespace

// Entry point that probes the real host and uses the default directories; the four-argument form
// takes both as inputs, so a caller can supply a fixed report.
std::expected<std::string, DaemonError> setup_command(const fs::path& config,
                                                      const SetupArgs& args) {
  return setup_command(config, args, host::run_host_probes(), core::default_dirs());
}

std::expected<std::string, DaemonError> setup_command(const fs::path& config, const SetupArgs& args,
                                                      const host::HostReport& host,
                                                      const core::DefaultDirs& dirs) {
  // Only whether a token was given is used: its value is never read, shown or stored here.
  const bool token_supplied = args.token.has_value();
  const core::Tier tier = derive_tier(host);
  // The report starts as a dry run holding only the preflight step; the blocked and --yes branches
  // below replace the outcome.
  SetupReport report{{preflight_step(host)},
                     SetupOutcome{SetupOutcome::Kind::DryRun, ""},
                     args.mode.value_or(core::Mode::Userspace),
                     token_supplied,
                     tier};

  // A blocking failure returns before any later step is recorded, so the attached JSON holds only
  // the preflight step and the blocked outcome.
  if (auto blocked = blocked_detail(host)) {
    report.outcome = SetupOutcome{SetupOutcome::Kind::Blocked, *blocked};
    if (args.json)
      return std::unexpected(DaemonError::other(
          fmt::format("preflight has blocking failures: {}\n{}", *blocked, to_json(report))));
    return std::unexpected(
        DaemonError::other(fmt::format("preflight has blocking failures: {}", *blocked)));
  }

  // The mode defaults to Userspace when --mode is absent, and the step detail says which source
  // chose it.
  const core::Mode mode = report.mode;
  report.steps.push_back(Step{"resolve_mode", "resolve isolation mode",
                              args.mode ? fmt::format("{} (from --mode)", mode.name())
                                        : fmt::format("{} (recommended default)", mode.name()),
                              StepVerdict::Ok});
  report.steps.push_back(
      Step{"resolve_tier", "derive isolation tier", std::string(tier.name()), StepVerdict::Ok});
  const unsigned cpus = cpus_per_workspace();
  report.steps.push_back(Step{"detect_resources", "detect workspace resources",
                              fmt::format("{} workspaces, {} cpus/ws", PLAN_WORKSPACES, cpus),
                              StepVerdict::Ok});
  // The kernel module is only described here, as a Skipped step.
  if (mode == core::Mode::Kernel)
    report.steps.push_back(Step{"kernel_module", "build + load tf_guard.ko (DKMS)",
                                "performed by the packaged installer", StepVerdict::Skipped});
  // --yes records the write and marks the run completed even in JSON mode, where nothing is then
  // written. The enroll step is always Skipped, with a hint that depends on whether a token was
  // given.
  if (args.yes) {
    report.steps.push_back(Step{"write_config", "write /etc/ostrel/config.toml",
                                "committed by the daemon binary", StepVerdict::Ok});
    report.steps.push_back(
        Step{"enroll", "link this daemon to your org",
             token_supplied ? "token path - run by the daemon binary (burned on first use)"
                            : "device-link - run `ostreld enroll` to approve in the dashboard",
             StepVerdict::Skipped});
    report.outcome = SetupOutcome{SetupOutcome::Kind::Completed, ""};
  } else {
    report.steps.push_back(Step{"write_config", "write /etc/ostrel/config.toml",
                                "not written - pass --yes to apply, or run interactively",
                                StepVerdict::Skipped});
  }

  // The JSON form only reports: it never writes, `--yes` or not.
  if (args.json)
    return to_json(report);

  std::string out = render_plan(host, mode, tier, cpus, args.plain);
  // Without --yes the plan and a dry-run note are the whole result.
  if (!args.yes) {
    out +=
        "\n  dry run - nothing written. apply with `ostreld setup --yes [--mode MODE]`,\n"
        "  or run `ostreld setup` interactively.\n";
    return out;
  }
  // Reached only with --yes and without --json; if apply fails, the rendered plan is dropped and
  // only the error is returned.
  auto applied = apply(config, args, mode, dirs);
  if (!applied)
    return std::unexpected(std::move(applied.error()));
  out += *applied;
  return out;
}

}  // namespace ostreld
