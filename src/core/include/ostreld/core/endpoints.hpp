#pragma once
// The maker's service endpoints: the defaults of configuration values, each kept here only.

#include <string_view>

namespace ostreld::core {

/// The default relay (`relay_url`).
inline constexpr std::string_view DEFAULT_RELAY_URL = "wss://relay.tide-furnace.io";

/// The default control plane (`control_plane_url`).
inline constexpr std::string_view DEFAULT_CONTROL_PLANE_URL = "https://api.tide-furnace.io";

/// The default release manifest (`update_manifest_url`).
inline constexpr std::string_view DEFAULT_UPDATE_MANIFEST_URL =
    "https://downloads.tide-furnace.io/manifest.json";

/// The prefix every enrollment token of the control plane starts with.
inline constexpr std::string_view ENROLLMENT_TOKEN_PREFIX = "tf_";

}  // namespace ostreld::core
