#pragma once
// The `update` command: report or install the manifest's latest build.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ostreld/core/error.hpp"
#include "ostreld/ostreld/cli.hpp"
#include "ostreld/service/service.hpp"
#include "ostreld/update/update.hpp"

namespace ostreld {

/// The manifest URL `update` uses: the configuration's `update_manifest_url`, or the built-in
/// default when the configuration cannot be loaded (the load error is dropped, not shown).
std::string update_manifest_url_for(const std::filesystem::path& config);

/// The decision and install of `update` over a ready context: with `check` (which wins over
/// `force`) `Available` or `UpToDate`; otherwise `Updated` after `apply_update` when `force` is
/// given or the manifest is newer, else `UpToDate`. Errors are `DaemonError::other` with "update
/// check failed: {}" (with `check`) or "update failed: {}" around the `UpdateError`.
boost::asio::awaitable<std::expected<update::UpdateOutcome, core::DaemonError>> decide_update(
    const update::UpdateContext& context, UpdateArgs args, service::ServiceManager& service);

/// `ostreld update`: the manifest URL, the context of this process (its failure is the
/// `UpdateError`'s display alone), `decide_update` with the launchd manager, then the outcome's
/// report written to standard output in one piece.
boost::asio::awaitable<std::expected<void, core::DaemonError>> update_command(
    std::filesystem::path config, UpdateArgs args);

}  // namespace ostreld
