#pragma once
// The host checks that `setup` and `doctor` show: what each found, its verdict and, where the
// operator can act, a fix; and the capability flags the isolation tier is derived from.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostreld::host {

/// The outcome of one check, from best to worst.
enum class Verdict : std::uint8_t { Ok, Warn, Fail };

/// The verdict's label: "[ok]", "[warn]", "[fail]" in the plain set, "✓", "⚠", "✗" otherwise.
std::string_view verdict_label(Verdict verdict, bool plain) noexcept;

/// One host check. A check without a fix is built directly.
struct Check {
  /// The check's name, for instance "cgroups v2".
  std::string name;
  /// What was found.
  std::string detail;
  /// What the operator can do about it.
  std::optional<std::string> fix;
  Verdict verdict = Verdict::Ok;

  /// A check of any verdict with a fix.
  static Check make(std::string name, std::string detail, Verdict verdict, std::string fix);
  /// A warning with a fix.
  static Check warn(std::string name, std::string detail, std::string fix);

  friend bool operator==(const Check&, const Check&) = default;
};

/// What the probes found: the checks in their fixed order and the host's capabilities.
struct HostReport {
  std::vector<Check> checks;
  /// Hardware virtualisation for micro-VMs is available.
  bool kvm = false;
  /// Unprivileged user namespaces are available.
  bool userns = false;
  /// The host can give real isolation (a Linux host).
  bool linux = false;

  friend bool operator==(const HostReport&, const HostReport&) = default;
};

/// The host name of the default relay endpoint, which the egress check names (port 443).
std::string_view default_relay_host() noexcept;

/// The eight checks of this host and its flags. Workspaces here run in the process backend
/// without isolation, so every result is fixed: nothing is measured and no connection is made.
/// The Linux-only checks are listed too, and then settled by `settle_for_non_linux`, so the
/// report holds seven warnings and one `Ok` and all three flags are false.
HostReport run_host_probes();

/// The pass that settles results which cannot apply on a host without Linux isolation, in
/// order: "/dev/kvm", "user namespaces" and "cgroups v2" become warnings saying they are not
/// applicable here; any other failure becomes a warning, and one without a fix gets "not
/// applicable on a non-linux host".
void settle_for_non_linux(std::vector<Check>& checks);

/// The worst verdict of `checks`; `Ok` for none.
Verdict worst_verdict(std::span<const Check> checks) noexcept;

}  // namespace ostreld::host
