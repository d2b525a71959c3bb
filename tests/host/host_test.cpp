/*
 * Checks the host probes and how their results are rendered. Two tests run the real probes and
 * expect this host to produce exactly the fixed report below, so they pass only on a host whose
 * probes give those results. The rest feed hand-built checks to `settle_for_non_linux`,
 * `worst_verdict`, `render_checks`, the glyph tables, `verdict_label` and `format_bytes`, and
 * compare each result with expected text or values.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostreld/host/checks.hpp"
#include "ostreld/host/render.hpp"

namespace ostreld::host {
namespace {

// The whole report of this host, as both glyph sets render it.
constexpr std::string_view PLAIN_REPORT =
    "o checking this host\n"
    "|  [warn] operating system - darwin-dev (x86_64) - process backend, no isolation\n"
    "|      fix: this host can run workspaces via the process backend (zero isolation); real "
    "isolation (cgroups/namespaces/microVM) requires a linux host\n"
    "|  [warn] cgroups v2 - n/a - linux-only isolation (process backend in use)\n"
    "|      fix: not applicable on this OS; real isolation requires a linux host\n"
    "|  [warn] /dev/kvm - n/a - linux-only isolation (process backend in use)\n"
    "|      fix: not applicable on this OS; real isolation requires a linux host\n"
    "|  [warn] user namespaces - n/a - linux-only isolation (process backend in use)\n"
    "|      fix: not applicable on this OS; real isolation requires a linux host\n"
    "|  [warn] systemd - not detected\n"
    "|      fix: ostrel ships a systemd unit; on a non-systemd host you must supervise `ostreld "
    "run` yourself\n"
    "|  [warn] relay egress - relay.tide-furnace.io:443 - unreachable\n"
    "|      fix: ostrel needs outbound https/wss to the relay; allow egress to "
    "relay.tide-furnace.io:443 through your firewall/proxy\n"
    "|  [ok] secure boot - disabled - no MOK ceremony needed\n"
    "|  [warn] disk - 0 B free on /var/lib/ostrel\n"
    "|      fix: low free space; workspaces and the cached image need room - free up or point "
    "`data_dir` at a larger filesystem\n";

// The same lines as the plain report with the escaped glyphs in place of the plain markers. Only
// the separator right after each check's name comes from the glyph set; the hyphens inside the
// detail and fix text stay plain in both reports.
constexpr std::string_view UNICODE_REPORT =
    "\u25c7 checking this host\n"
    "\u2502  \u26a0 operating system \u2014 darwin-dev (x86_64) - process backend, no isolation\n"
    "\u2502      \u21b3 fix: this host can run workspaces via the process backend (zero "
    "isolation); real isolation (cgroups/namespaces/microVM) requires a linux host\n"
    "\u2502  \u26a0 cgroups v2 \u2014 n/a - linux-only isolation (process backend in use)\n"
    "\u2502      \u21b3 fix: not applicable on this OS; real isolation requires a linux host\n"
    "\u2502  \u26a0 /dev/kvm \u2014 n/a - linux-only isolation (process backend in use)\n"
    "\u2502      \u21b3 fix: not applicable on this OS; real isolation requires a linux host\n"
    "\u2502  \u26a0 user namespaces \u2014 n/a - linux-only isolation (process backend in use)\n"
    "\u2502      \u21b3 fix: not applicable on this OS; real isolation requires a linux host\n"
    "\u2502  \u26a0 systemd \u2014 not detected\n"
    "\u2502      \u21b3 fix: ostrel ships a systemd unit; on a non-systemd host you must "
    "supervise `ostreld run` yourself\n"
    "\u2502  \u26a0 relay egress \u2014 relay.tide-furnace.io:443 - unreachable\n"
    "\u2502      \u21b3 fix: ostrel needs outbound https/wss to the relay; allow egress to "
    "relay.tide-furnace.io:443 through your firewall/proxy\n"
    "\u2502  \u2713 secure boot \u2014 disabled - no MOK ceremony needed\n"
    "\u2502  \u26a0 disk \u2014 0 B free on /var/lib/ostrel\n"
    "\u2502      \u21b3 fix: low free space; workspaces and the cached image need room - free up "
    "or point `data_dir` at a larger filesystem\n";

// A `true` second argument selects the plain set, matching `Glyphs::select(true)` below. Rendering
// one report both ways means the two texts can differ only in glyphs.
TEST(HostProbes, ThisHostRendersByteForByteInBothSets) {
  const HostReport report = run_host_probes();
  EXPECT_EQ(render_checks(report.checks, true), PLAIN_REPORT);
  EXPECT_EQ(render_checks(report.checks, false), UNICODE_REPORT);
}

// Index 6 is the seventh check and the only passing one, so it carries no fix. No check fails,
// which is why the worst verdict over the whole list is Warn.
TEST(HostProbes, SevenWarningsOneOkNoCapability) {
  const HostReport report = run_host_probes();
  ASSERT_EQ(report.checks.size(), 8u);
  int warnings = 0;
  for (const Check& check : report.checks) {
    EXPECT_NE(check.verdict, Verdict::Fail) << check.name;
    warnings += check.verdict == Verdict::Warn;
  }
  EXPECT_EQ(warnings, 7);
  EXPECT_EQ(report.checks[6].name, "secure boot");
  EXPECT_EQ(report.checks[6].verdict, Verdict::Ok);
  EXPECT_EQ(report.checks[6].fix, std::nullopt);
  EXPECT_EQ(worst_verdict(report.checks), Verdict::Warn);
  EXPECT_FALSE(report.kvm);
  EXPECT_FALSE(report.userns);
  EXPECT_FALSE(report.linux);
  EXPECT_EQ(default_relay_host(), "relay.tide-furnace.io");
}

// `settle_for_non_linux` rewrites the vector in place. The three Linux-only names always end as
// Warn with the n/a detail and fix, even when their input was Ok. Names match exactly, so
// "/dev/kvm " with a trailing space, or "Cgroups v2" with a capital, is handled like any other
// check. A failing check becomes Warn, keeps its fix, or gets the generic fix if it had none.
TEST(HostProbes, SettlingForANonLinuxHost) {
  const std::string na = "n/a - linux-only isolation (process backend in use)";
  const std::string na_fix = "not applicable on this OS; real isolation requires a linux host";
  struct Case {
    Check in;
    Check out;
  };
  const std::vector<Case> cases = {
      // The three Linux-only subjects, whatever their verdict and fix.
      {Check{"/dev/kvm", "present", std::nullopt, Verdict::Ok},
       Check{"/dev/kvm", na, na_fix, Verdict::Warn}},
      {Check::make("user namespaces", "off", Verdict::Fail, "turn on"),
       Check{"user namespaces", na, na_fix, Verdict::Warn}},
      {Check::warn("cgroups v2", "v1", "mount v2"), Check{"cgroups v2", na, na_fix, Verdict::Warn}},
      // Names are compared exactly.
      {Check{"/dev/kvm ", "x", std::nullopt, Verdict::Ok},
       Check{"/dev/kvm ", "x", std::nullopt, Verdict::Ok}},
      {Check{"Cgroups v2", "x", std::nullopt, Verdict::Fail},
       Check{"Cgroups v2", "x", "not applicable on a non-linux host", Verdict::Warn}},
      // Other failures become warnings and keep a fix they have.
      {Check::make("relay egress", "down", Verdict::Fail, "open the firewall"),
       Check::warn("relay egress", "down", "open the firewall")},
      {Check{"dns", "none", std::nullopt, Verdict::Fail},
       Check{"dns", "none", "not applicable on a non-linux host", Verdict::Warn}},
      // Passing checks and warnings are left alone, a warning without a fix too.
      {Check{"secure boot", "off", std::nullopt, Verdict::Ok},
       Check{"secure boot", "off", std::nullopt, Verdict::Ok}},
      {Check{"disk", "low", std::nullopt, Verdict::Warn},
       Check{"disk", "low", std::nullopt, Verdict::Warn}},
  };
  // The cases are split into parallel vectors so that the whole list goes through one call. The
  // size check then shows that no check was added or dropped, and index `i` pairs each result with
  // its expected value.
  std::vector<Check> checks;
  std::vector<Check> expected;
  for (const auto& c : cases) {
    checks.push_back(c.in);
    expected.push_back(c.out);
  }
  settle_for_non_linux(checks);
  ASSERT_EQ(checks.size(), expected.size());
  for (std::size_t i = 0; i < checks.size(); ++i)
    EXPECT_EQ(checks[i], expected[i]) << "case " << i << ": " << expected[i].name;
}

// Fail outranks Warn, and Warn outranks Ok, whatever their order. An empty list counts as Ok.
TEST(HostProbes, WorstVerdict) {
  const auto with = [](std::vector<Verdict> verdicts) {
    std::vector<Check> checks;
    for (Verdict v : verdicts)
      checks.push_back(Check{"c", "d", std::nullopt, v});
    return worst_verdict(checks);
  };
  EXPECT_EQ(with({}), Verdict::Ok);
  EXPECT_EQ(with({Verdict::Ok, Verdict::Ok}), Verdict::Ok);
  EXPECT_EQ(with({Verdict::Ok, Verdict::Warn, Verdict::Ok}), Verdict::Warn);
  EXPECT_EQ(with({Verdict::Fail, Verdict::Warn}), Verdict::Fail);
  EXPECT_EQ(with({Verdict::Warn, Verdict::Ok, Verdict::Fail}), Verdict::Fail);
}

// With no checks, only the header line is rendered. An empty detail still prints the separator and
// its trailing space ("n - "). A fix line appears whenever the fix is engaged, even as an empty
// string; `std::nullopt` leaves the line out.
TEST(Render, CheckListLayout) {
  EXPECT_EQ(render_checks({}, true), "o checking this host\n");
  EXPECT_EQ(render_checks({}, false), "\u25c7 checking this host\n");
  const std::vector<Check> checks = {
      Check::make("a b", "x - y", Verdict::Fail, "do z"),
      Check{"n", "", std::nullopt, Verdict::Ok},
      Check{"w", "d", std::string(), Verdict::Warn},
  };
  EXPECT_EQ(render_checks(checks, true),
            "o checking this host\n"
            "|  [fail] a b - x - y\n"
            "|      fix: do z\n"
            "|  [ok] n - \n"
            "|  [warn] w - d\n"
            "|      fix: \n");
  EXPECT_EQ(render_checks(checks, false),
            "\u25c7 checking this host\n"
            "\u2502  \u2717 a b \u2014 x - y\n"
            "\u2502      \u21b3 fix: do z\n"
            "\u2502  \u2713 n \u2014 \n"
            "\u2502  \u26a0 w \u2014 d\n"
            "\u2502      \u21b3 fix: \n");
}

// Each row names a `Glyphs` member through a pointer-to-member, so one loop compares that member
// in both sets. In the plain set, `pointer` is empty, while the unicode value ends in a space.
TEST(Render, GlyphSets) {
  struct Row {
    std::string_view Glyphs::*symbol;
    std::string_view unicode;
    std::string_view plain;
  };
  const std::vector<Row> rows = {
      {&Glyphs::filled_diamond, "\u25c6", "*"},
      {&Glyphs::diamond, "\u25c7", "o"},
      {&Glyphs::bar, "\u2502", "|"},
      {&Glyphs::dotted_circle, "\u25cc", "."},
      {&Glyphs::chevron, "\u276f", ">"},
      {&Glyphs::circle, "\u25cb", "( )"},
      {&Glyphs::pointer, "\u25b8 ", ""},
      {&Glyphs::dash, "\u2014", "-"},
      {&Glyphs::separator, "\u00b7", ","},
      {&Glyphs::fix, "\u21b3 fix:", "fix:"},
      {&Glyphs::up_down, "\u2191\u2193", "up/down"},
      {&Glyphs::arrow, "\u21d2", "=>"},
  };
  // Pins the row count, so dropping a row from the table fails instead of quietly testing fewer
  // symbols.
  ASSERT_EQ(rows.size(), 12u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(Glyphs::unicode().*rows[i].symbol, rows[i].unicode) << "symbol " << i;
    EXPECT_EQ(Glyphs::plain().*rows[i].symbol, rows[i].plain) << "symbol " << i;
  }
  // Addresses are compared, so `select` must return the same objects as `plain()` and `unicode()`,
  // not copies.
  EXPECT_EQ(&Glyphs::select(true), &Glyphs::plain());
  EXPECT_EQ(&Glyphs::select(false), &Glyphs::unicode());

  EXPECT_EQ(verdict_label(Verdict::Ok, true), "[ok]");
  EXPECT_EQ(verdict_label(Verdict::Warn, true), "[warn]");
  EXPECT_EQ(verdict_label(Verdict::Fail, true), "[fail]");
  EXPECT_EQ(verdict_label(Verdict::Ok, false), "\u2713");
  EXPECT_EQ(verdict_label(Verdict::Warn, false), "\u26a0");
  EXPECT_EQ(verdict_label(Verdict::Fail, false), "\u2717");
}

// Trace, as the cases show: below 1024 the count is printed in whole bytes. Otherwise the value is
// divided by 1024, at most four times (KiB to TiB). One decimal is shown when the fraction is at
// least 0.05: 1075 gives 1.0498, so "1 KiB"; 1076 gives 1.0508, so "1.1 KiB". Rounding that
// reaches a whole number keeps its decimal, so 2047 gives "2.0 KiB". A rounded value is never
// moved up into the next unit: MiB-1 gives "1024.0 KiB". An exact tie at 1.25 MiB goes to the even
// digit, giving "1.2 MiB".
TEST(Render, ByteCounts) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;
  struct Case {
    std::uint64_t bytes;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {KiB, "1 KiB"},
      {1075, "1 KiB"},    // 1.0498: fraction below 0.05, no decimals
      {1076, "1.1 KiB"},  // 1.0508: one decimal, rounded
      {1536, "1.5 KiB"},
      {1996, "1.9 KiB"},        // 1.949
      {2047, "2.0 KiB"},        // 1.999 rounds up but keeps its decimal
      {MiB - 1, "1024.0 KiB"},  // never carried into the next unit
      {MiB, "1 MiB"},
      {MiB + MiB / 4, "1.2 MiB"},  // 1.25 exactly: the tie goes to the even digit
      {4 * GiB, "4 GiB"},
      {TiB, "1 TiB"},
      {1024 * TiB, "1024 TiB"},  // at most four divisions
      {std::numeric_limits<std::uint64_t>::max(), "16777216 TiB"},
  };
  // The byte count is streamed with each failure, so a mismatch names its input.
  for (const auto& c : cases)
    EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace ostreld::host
