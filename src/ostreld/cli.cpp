/*
 * Defines the ostreld command line, with a global `--config` and the subcommands setup, enroll,
 * status, doctor, run, uninstall and update, and turns the parser's matches back into `Cli` and
 * `Command` values. Each args type pairs `define`, which adds its argument definitions, with
 * `from_matches`, which reads them back by id. Ids are long names with '-' replaced by '_', so
 * lookups use "relay_url" and "dry_run". `Cli::parse` runs `parse_args` over a definition and then
 * `from_matches`, returning parse failures as `ParseExit`. States the parser should already
 * exclude end in `core::fatal`.
 */
#include "ostreld/ostreld/cli.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ostreld/core/assert.hpp"
#include "ostreld/core/endpoints.hpp"
#include "ostreld/core/paths.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/core/version.hpp"
#include "ostreld/platform/platform.hpp"

namespace ostreld {

using cli::ArgDef;
using cli::parse_args;
using cli::ValueKind;

namespace {

// The host of the maker's download site, as the help of `update` names it.
std::string download_host() {
  std::string_view url = core::DEFAULT_UPDATE_MANIFEST_URL;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find('/')));
}

// The long name keeps its hyphens while the id gets underscores; "dry-run" becomes `--dry-run`
// with id "dry_run".
ArgDef flag(std::string id, std::string help) {
  ArgDef d;
  d.long_name = id;
  std::replace(id.begin(), id.end(), '-', '_');
  d.id = std::move(id);
  d.help = std::move(help);
  return d;
}

ArgDef text_option(std::string id, std::string value_name, std::string help) {
  ArgDef d = flag(std::move(id), std::move(help));
  d.kind = ValueKind::Text;
  d.value_name = std::move(value_name);
  return d;
}

std::optional<std::string> optional_text(const ArgMatches& m, std::string_view id) {
  return m.get_one(id);
}

}  // namespace

// Matching ignores ASCII case, so "KERNEL" gives `Kernel`; the error message quotes the lowercased
// input.
std::expected<core::Mode, std::string> parse_mode(std::string_view raw) {
  const std::string lower = core::ascii_lower(raw);
  if (lower == "kernel")
    return core::Mode::Kernel;
  if (lower == "userspace")
    return core::Mode::Userspace;
  return std::unexpected(fmt::format("unknown mode {} (expected 'userspace' or 'kernel')", lower));
}

CommandDef SetupArgs::define(CommandDef cmd) {
  cmd.arg(flag("yes", "Assume \"yes\" to every confirmation (Ansible/Terraform path)"));
  ArgDef mode = text_option(
      "mode", "MODE", "Isolation mode (`userspace` | `kernel`). See the module note on `--mode`");
  // Validating at parse time lets `from_matches` treat a failed reparse as impossible.
  mode.check = [](std::string_view raw) -> std::optional<std::string> {
    auto parsed = parse_mode(raw);
    if (parsed)
      return std::nullopt;
    return parsed.error();
  };
  cmd.arg(std::move(mode));
  cmd.arg(text_option("token", "TOKEN",
                      fmt::format("Single-use enrollment token (`{}`…) for the headless / IaC path",
                                  core::ENROLLMENT_TOKEN_PREFIX)));
  cmd.arg(text_option("relay-url", "RELAY_URL",
                      "Relay URL to write into the config (`ws://`, `wss://`, or `mock://`). "
                      "Defaults to the production relay; override for a self-hosted or staging "
                      "control plane, e.g. `--relay-url ws://relay.internal:8443`. Validated "
                      "before the config is written"));
  cmd.arg(text_option("control-plane-url", "CONTROL_PLANE_URL",
                      "Control-plane HTTP base URL the daemon enrolls against (POSTs "
                      "`/api/byoi/enroll/*`). Defaults to the production control plane; override "
                      "for self-hosted, staging or local use, e.g. `--control-plane-url "
                      "http://127.0.0.1:8080`. Distinct from `--relay-url`"));
  cmd.arg(flag("plain", "ASCII-only, no-color rendering (`--plain` / screen-reader mode)"));
  cmd.arg(flag("json", "Emit JSON progress instead of the rich TUI (`--json`)"));
  return cmd;
}

SetupArgs SetupArgs::from_matches(const ArgMatches& m) {
  SetupArgs a;
  a.yes = m.get_flag("yes");
  // Without `--mode`, `a.mode` keeps the value it was constructed with.
  if (auto raw = m.get_one("mode")) {
    auto mode = parse_mode(*raw);
    if (!mode)
      core::fatal("a --mode value accepted by the parser no longer parses");
    a.mode = *mode;
  }
  a.token = optional_text(m, "token");
  a.relay_url = optional_text(m, "relay_url");
  a.control_plane_url = optional_text(m, "control_plane_url");
  a.plain = m.get_flag("plain");
  a.json = m.get_flag("json");
  return a;
}

CommandDef EnrollArgs::define(CommandDef cmd) {
  // `Command::from_matches` builds `EnrollArgs` directly from this one option.
  cmd.arg(text_option("token", "TOKEN", "Single-use enrollment token; absent ⇒ device-link flow"));
  return cmd;
}

CommandDef RunArgs::define(CommandDef cmd) {
  cmd.arg(text_option("relay-url", "RELAY_URL",
                      "Override the relay URL from config. `mock://…` selects the in-process "
                      "[`ostrel_tunnel::MockRelay`] so `ostreld run` comes up with no real infra"));
  cmd.arg(flag("dev",
               "Run an in-process relay (seeded with this daemon's identity) so `ostreld run "
               "--dev` connects, authenticates, and heartbeats end-to-end locally with no "
               "external infra. Forces the dev path regardless of the configured relay url"));
  return cmd;
}

RunArgs RunArgs::from_matches(const ArgMatches& m) {
  RunArgs a;
  a.relay_url = optional_text(m, "relay_url");
  a.dev = m.get_flag("dev");
  return a;
}

CommandDef UninstallArgs::define(CommandDef cmd) {
  cmd.arg(flag("yes", "Skip the interactive confirmation"));
  cmd.arg(flag("dry-run", "Only print the teardown plan; change nothing"));
  return cmd;
}

UninstallArgs UninstallArgs::from_matches(const ArgMatches& m) {
  return UninstallArgs{.yes = m.get_flag("yes"), .dry_run = m.get_flag("dry_run")};
}

CommandDef UpdateArgs::define(CommandDef cmd) {
  cmd.arg(flag("check",
               "Report whether a newer build exists, without downloading or installing "
               "anything. Fetches + parses the manifest only — safe to run anywhere"));
  cmd.arg(flag("force",
               "Re-install the manifest's `latest` even if the running version already matches "
               "(repair a corrupt binary / forced rollout). The integrity gate (size + sha256) "
               "is **never** bypassed; only the already-up-to-date short-circuit is"));
  return cmd;
}

UpdateArgs UpdateArgs::from_matches(const ArgMatches& m) {
  return UpdateArgs{.check = m.get_flag("check"), .force = m.get_flag("force")};
}

// Status and doctor are added with no arguments of their own, and the `update` help text embeds
// the host taken from the default manifest URL.
void Command::define_subcommands(CommandDef& cmd) {
  auto sub = [](std::string name, std::string about) {
    CommandDef c;
    c.name = std::move(name);
    c.about = std::move(about);
    return c;
  };
  cmd.subcommand(
      SetupArgs::define(sub("setup", "Interactive setup TUI; flags give non-interactive parity")));
  cmd.subcommand(
      EnrollArgs::define(sub("enroll", "Run only the enrollment flow (re-link / token path)")));
  cmd.subcommand(sub("status", "Print daemon status (reads local config + identity state)"));
  cmd.subcommand(
      sub("doctor", "Re-run preflight + tunnel/auth/module checks (doctor IS the setup tool)"));
  cmd.subcommand(RunArgs::define(
      sub("run",
          "Serve/supervise: bring up the tunnel + sandboxes + heartbeats. `--relay-url mock://…` "
          "selects the in-process dev relay")));
  cmd.subcommand(UninstallArgs::define(
      sub("uninstall",
          "Clean, reversible uninstall (also unloads the kmod in kernel mode); `--yes` skips the "
          "confirmation, `--dry-run` only describes the plan")));
  cmd.subcommand(UpdateArgs::define(sub(
      "update",
      fmt::format("Self-update from `{}`: fetch the manifest, verify the binary (size + sha256 "
                  "over TLS), atomically swap this exe and restart the service. `--check` "
                  "reports only (no install); `--force` re-installs `latest` even if the running "
                  "version already matches",
                  download_host()))));
}

// Dispatches on the subcommand name; a name with no branch here ends in `core::fatal`.
Command Command::from_matches(const ArgMatches& m) {
  auto sub = m.subcommand();
  if (!sub)
    core::fatal("a parsed command line holds no subcommand");
  auto [name, matches] = *sub;
  if (name == "setup")
    return Command{SetupArgs::from_matches(*matches)};
  if (name == "enroll")
    return Command{EnrollArgs{.token = matches->get_one("token")}};
  if (name == "status")
    return Command{Status{}};
  if (name == "doctor")
    return Command{Doctor{}};
  if (name == "run")
    return Command{RunArgs::from_matches(*matches)};
  if (name == "uninstall")
    return Command{UninstallArgs::from_matches(*matches)};
  if (name == "update")
    return Command{UpdateArgs::from_matches(*matches)};
  core::fatal(fmt::format("the command line has no handler for subcommand `{}`", name));
}

CommandDef Cli::definition() {
  // Reads OSTREL_CONFIG at call time; `definition_with` lets the environment value and the default
  // path be passed in explicitly.
  return definition_with(platform::env_var("OSTREL_CONFIG"), core::default_config_path());
}

CommandDef Cli::definition_with(std::optional<std::string> env_config,
                                const std::filesystem::path& default_config) {
  CommandDef cmd;
  cmd.name = "ostreld";
  define_args(cmd, std::move(env_config), default_config);
  return cmd;
}

void Cli::define_args(CommandDef& cmd, std::optional<std::string> env_config,
                      const std::filesystem::path& default_config) {
  ArgDef config;
  config.id = "config";
  config.long_name = "config";
  config.kind = ValueKind::Path;
  config.value_name = "CONFIG";
  config.help =
      "Path to the config file. The default is per-OS (Linux: `/etc/ostrel/config.toml`; macOS: "
      "under `~/Library/Application Support/ostrel`; Windows: under `%PROGRAMDATA%\\ostrel`). The "
      "`OSTREL_CONFIG` env var overrides the default when this flag is absent";
  // The help text describes the precedence: the flag first, then OSTREL_CONFIG, then the per-OS
  // default.
  config.env_name = "OSTREL_CONFIG";
  config.env_value = std::move(env_config);
  config.default_value = default_config.native();
  cmd.arg(std::move(config));
  Command::define_subcommands(cmd);
  cmd.subcommand_required = true;
  cmd.help_when_no_args = true;
  cmd.help_subcommand = true;
  cmd.version = std::string(core::VERSION);
  cmd.about = "Tide Furnace customer-hosted compute daemon";
}

Cli Cli::from_matches(const ArgMatches& m) {
  // A default value is always set, so a missing config path after a successful parse is treated as
  // fatal.
  auto config = m.get_one("config");
  if (!config)
    core::fatal("a parsed command line holds no configuration path");
  return Cli{std::filesystem::path(*config), Command::from_matches(m)};
}

// Parse failures are passed through unchanged as `ParseExit`; only a successful parse reaches
// `from_matches`.
std::expected<Cli, ParseExit> Cli::parse(const CommandDef& def, std::span<const std::string> args) {
  auto matches = parse_args(def, args);
  if (!matches)
    return std::unexpected(std::move(matches.error()));
  return from_matches(*matches);
}

}  // namespace ostreld
