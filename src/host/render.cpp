/*
 * Defines the Unicode and ASCII glyph sets as constants and renders the check list with whichever
 * set the plain flag chooses. The same flag also picks the verdict labels, so one report never
 * mixes symbols from both sets. Byte counts are formatted separately for the reports.
 */
#include "ostreld/host/render.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace ostreld::host {
namespace {

constexpr Glyphs UNICODE{
    .filled_diamond = "\u25c6",
    .diamond = "\u25c7",
    .bar = "\u2502",
    .dotted_circle = "\u25cc",
    .chevron = "\u276f",
    .circle = "\u25cb",
    .pointer = "\u25b8 ",
    .dash = "\u2014",
    .separator = "\u00b7",
    .fix = "\u21b3 fix:",
    .up_down = "\u2191\u2193",
    .arrow = "\u21d2",
};

constexpr Glyphs PLAIN{
    .filled_diamond = "*",
    .diamond = "o",
    .bar = "|",
    .dotted_circle = ".",
    .chevron = ">",
    .circle = "( )",
    .pointer = "",
    .dash = "-",
    .separator = ",",
    .fix = "fix:",
    .up_down = "up/down",
    .arrow = "=>",
};

}  // namespace

const Glyphs& Glyphs::unicode() noexcept {
  return UNICODE;
}
const Glyphs& Glyphs::plain() noexcept {
  return PLAIN;
}
const Glyphs& Glyphs::select(bool plain_output) noexcept {
  return plain_output ? PLAIN : UNICODE;
}

std::string render_checks(std::span<const Check> checks, bool plain) {
  const Glyphs& g = Glyphs::select(plain);
  std::string out = fmt::format("{} checking this host\n", g.diamond);
  for (const Check& check : checks) {
    // Every check line starts with the bar, even when the detail is empty.
    out += fmt::format("{}  {} {} {} {}\n", g.bar, verdict_label(check.verdict, plain), check.name,
                       g.dash, check.detail);
    if (check.fix)
      out += fmt::format("{}      {} {}\n", g.bar, g.fix, *check.fix);
  }
  return out;
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024)
    return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> UNITS = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at TiB: 2^50 bytes ends the loop at 1024 TiB. For example, 1536 bytes gives 1.5 KiB, and
  // 1048576 gives exactly 1 MiB.
  while (value >= 1024.0 && unit + 1 < UNITS.size()) {
    value /= 1024.0;
    ++unit;
  }
  const double whole = std::floor(value);
  // For example, 1075 bytes is about 1.0498 KiB; its fraction is below 0.05, so it prints "1 KiB".
  if (value - whole < 0.05)
    return fmt::format("{} {}", static_cast<std::uint64_t>(whole), UNITS[unit]);
  return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

}  // namespace ostreld::host
