/*
 * Builds the fixed host report for a build whose workspaces run in the process backend: every
 * check is written out with set text, and then the non-Linux pass rewrites the Linux-only and
 * failing ones into warnings. The label, relay-host and worst-verdict helpers serve the renderers
 * and the callers that summarise a report.
 */
#include "ostreld/host/checks.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "ostreld/core/endpoints.hpp"

namespace ostreld::host {
namespace {

// Stripped from the default relay URL to leave its host; the static_assert below proves at compile
// time that what remains holds no ':' or '/', so appending ":443" names a single host and port.
constexpr std::string_view RELAY_SCHEME = "wss://";
static_assert(core::DEFAULT_RELAY_URL.starts_with(RELAY_SCHEME) &&
                  core::DEFAULT_RELAY_URL.find_first_of(":/", RELAY_SCHEME.size()) ==
                      std::string_view::npos,
              "the egress check names the default relay's bare host with port 443");

// The checks whose subject exists only on Linux hosts.
constexpr std::array<std::string_view, 3> LINUX_ONLY = {"/dev/kvm", "user namespaces",
                                                        "cgroups v2"};

}  // namespace

std::string_view verdict_label(Verdict verdict, bool plain) noexcept {
  switch (verdict) {
    case Verdict::Ok:
      return plain ? "[ok]" : "\u2713";
    case Verdict::Warn:
      return plain ? "[warn]" : "\u26a0";
    case Verdict::Fail:
      return plain ? "[fail]" : "\u2717";
  }
  // Reached only for a value outside the three enumerators, such as one produced by a cast.
  return "";
}

// The braces follow the member order of Check, where fix comes before verdict, which is why the
// arguments are reordered here.
Check Check::make(std::string name, std::string detail, Verdict verdict, std::string fix) {
  return Check{std::move(name), std::move(detail), std::move(fix), verdict};
}

Check Check::warn(std::string name, std::string detail, std::string fix) {
  return make(std::move(name), std::move(detail), Verdict::Warn, std::move(fix));
}

std::string_view default_relay_host() noexcept {
  return core::DEFAULT_RELAY_URL.substr(RELAY_SCHEME.size());
}

HostReport run_host_probes() {
  const std::string relay = fmt::format("{}:{}", default_relay_host(), 443);
  HostReport report;
  // Listed as a Linux host without these features would see them; the cgroups v2 and relay egress
  // failures last only until settle_for_non_linux turns them into warnings, and secure boot is the
  // one Ok, built without a fix.
  report.checks = {
      Check::warn("operating system",
                  fmt::format("{} ({}) - process backend, no isolation", "darwin-dev", "x86_64"),
                  "this host can run workspaces via the process backend (zero isolation); real "
                  "isolation (cgroups/namespaces/microVM) requires a linux host"),
      Check::make("cgroups v2", "unified hierarchy not mounted", Verdict::Fail,
                  "boot with `systemd.unified_cgroup_hierarchy=1` (cgroup v2 is required for "
                  "resource limits and the freezer)"),
      Check::warn("/dev/kvm", "not available - microVM tier off",
                  "enable nested virtualization / load kvm modules for the strongest (microVM) "
                  "isolation; container isolation still works without it"),
      Check::warn("user namespaces", "unprivileged userns disabled",
                  "enable with `sysctl -w kernel.unprivileged_userns_clone=1` (or "
                  "`user.max_user_namespaces`) for rootless container isolation"),
      Check::warn("systemd", "not detected",
                  "ostrel ships a systemd unit; on a non-systemd host you must supervise "
                  "`ostreld run` yourself"),
      Check::make(
          "relay egress", fmt::format("{} - unreachable", relay), Verdict::Fail,
          fmt::format("ostrel needs outbound https/wss to the relay; allow egress to {}:443 "
                      "through your firewall/proxy",
                      default_relay_host())),
      Check{"secure boot", "disabled - no MOK ceremony needed", std::nullopt, Verdict::Ok},
      Check::warn("disk", fmt::format("{} B free on {}", 0, "/var/lib/ostrel"),
                  "low free space; workspaces and the cached image need room - free up or point "
                  "`data_dir` at a larger filesystem"),
  };
  settle_for_non_linux(report.checks);
  return report;
}

void settle_for_non_linux(std::vector<Check>& checks) {
  for (Check& check : checks) {
    // Matched by exact name, so only checks named exactly "/dev/kvm", "user namespaces" or
    // "cgroups v2" get the not-applicable detail and fix.
    if (std::ranges::find(LINUX_ONLY, check.name) != LINUX_ONLY.end()) {
      check.verdict = Verdict::Warn;
      check.detail = "n/a - linux-only isolation (process backend in use)";
      check.fix = "not applicable on this OS; real isolation requires a linux host";
    } else if (check.verdict == Verdict::Fail) {
      check.verdict = Verdict::Warn;
      if (!check.fix)
        check.fix = "not applicable on a non-linux host";
    }
  }
}

// Relies on Verdict's declared order, best to worst, so std::max prefers Fail over Warn over Ok.
Verdict worst_verdict(std::span<const Check> checks) noexcept {
  Verdict worst = Verdict::Ok;
  for (const Check& check : checks)
    worst = std::max(worst, check.verdict);
  return worst;
}

}  // namespace ostreld::host
