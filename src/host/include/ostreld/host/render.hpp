#pragma once
// The two glyph sets of the text reports and the renderer of the check list. Neither set uses
// colour or any other terminal control sequence.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ostreld/host/checks.hpp"

namespace ostreld::host {

/// The twelve symbols of the human-readable reports.
struct Glyphs {
  std::string_view filled_diamond;
  /// Heading mark of the check list and of the setup plan.
  std::string_view diamond;
  /// Left margin of every report line.
  std::string_view bar;
  std::string_view dotted_circle;
  std::string_view chevron;
  std::string_view circle;
  /// Carries its own trailing blank in the Unicode set; empty in the plain set.
  std::string_view pointer;
  /// Between a check's name and its detail; in the setup heading.
  std::string_view dash;
  /// Between the figures of the setup capacity line.
  std::string_view separator;
  /// Starts a fix line.
  std::string_view fix;
  std::string_view up_down;
  std::string_view arrow;

  /// The Unicode set.
  static const Glyphs& unicode() noexcept;
  /// The ASCII set, for `--plain`, `NO_COLOR` or output that is not a terminal.
  static const Glyphs& plain() noexcept;
  /// `plain()` when `plain_output`, else `unicode()`.
  static const Glyphs& select(bool plain_output) noexcept;
};

/// The check list as text, every line ended by a line feed: the heading "{diamond} checking
/// this host", then per check "{bar}  {label} {name} {dash} {detail}" and, when it has a fix,
/// "{bar}      {fix marker} {fix}". Nothing is padded or aligned beyond these blanks.
std::string render_checks(std::span<const Check> checks, bool plain);

/// A byte count for people: "{n} B" below 1024, else the value divided by 1024 up to four times
/// (while at least 1024) with the unit "KiB", "MiB", "GiB" or "TiB"; the figure without
/// decimals when its fractional part is below 0.05, else with one decimal.
std::string format_bytes(std::uint64_t bytes);

}  // namespace ostreld::host
