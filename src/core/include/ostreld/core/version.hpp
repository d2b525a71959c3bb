#pragma once
// The daemon's version and the release target it fetches updates for.

#include <string_view>

namespace ostreld::core {

/// The running version: command-line version output, heartbeats, health replies, enrollment
/// facts, the setup document and the self-update's comparison all use this one text.
inline constexpr std::string_view VERSION = "0.1.0";

/// The target triple that picks this build's artifact from the release manifest.
inline constexpr std::string_view TARGET_TRIPLE = "x86_64-apple-darwin";

}  // namespace ostreld::core
