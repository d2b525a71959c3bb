/*
 * Runs the update command. It takes the manifest URL from the daemon config, builds an update
 * context on the current coroutine's executor, and passes that to decide_update along with a
 * launchd service manager. decide_update fetches the manifest once. In check mode it only reports
 * whether a newer version exists. Otherwise it applies the update, unless the running version is
 * already current and force is unset. The outcome is rendered into a text report and printed. Any
 * failure becomes a DaemonError that carries the lower error's text.
 */
#include "ostreld/ostreld/update_command.hpp"

#include <boost/asio/this_coro.hpp>

#include "ostreld/config/config.hpp"
#include "ostreld/ostreld/dispatcher.hpp"
#include "ostreld/service/launchd.hpp"
#include "ostreld/update/manifest.hpp"

namespace ostreld {
namespace {

namespace asio = boost::asio;
using core::DaemonError;
using update::UpdateOutcome;

}  // namespace

// A config that fails to load, for whatever reason, falls back to the built-in default manifest
// URL instead of failing the command.
std::string update_manifest_url_for(const std::filesystem::path& config) {
  auto loaded = config::Config::load(config);
  if (!loaded)
    return std::string(core::DEFAULT_UPDATE_MANIFEST_URL);
  return loaded->update_manifest_url;
}

asio::awaitable<std::expected<UpdateOutcome, DaemonError>> decide_update(
    const update::UpdateContext& context, UpdateArgs args, service::ServiceManager& service) {
  // The manifest is fetched before the mode is looked at, so a fetch failure is reported in both
  // modes, with a prefix that says which mode failed.
  auto manifest = co_await update::fetch_manifest(context.manifest_url, *context.client);
  if (args.check) {
    if (!manifest)
      co_return std::unexpected(
          DaemonError::other("update check failed: " + manifest.error().to_string()));
    if (update::is_newer(manifest->latest, context.version))
      co_return UpdateOutcome::available(context.version, manifest->latest);
    co_return UpdateOutcome::up_to_date(context.version);
  }
  if (!manifest)
    co_return std::unexpected(DaemonError::other("update failed: " + manifest.error().to_string()));
  // With force set the update is applied even when the manifest's latest is not newer, for example
  // reinstalling the version already running.
  if (!args.force && !update::is_newer(manifest->latest, context.version))
    co_return UpdateOutcome::up_to_date(context.version);
  if (auto applied = co_await update::apply_update(context, *manifest, service); !applied)
    co_return std::unexpected(DaemonError::other("update failed: " + applied.error().to_string()));
  co_return UpdateOutcome::updated(context.version, manifest->latest);
}

asio::awaitable<std::expected<void, DaemonError>> update_command(std::filesystem::path config,
                                                                 UpdateArgs args) {
  auto ex = co_await asio::this_coro::executor;
  auto context = update::UpdateContext::current(update_manifest_url_for(config), ex);
  if (!context)
    co_return std::unexpected(DaemonError::other(context.error().to_string()));
  // The manager lives only for this call and is what decide_update hands to apply_update.
  service::LaunchdManager launchd;
  auto outcome = co_await decide_update(*context, args, launchd);
  if (!outcome)
    co_return std::unexpected(std::move(outcome.error()));
  std::string report;
  UpdateOutcome::render(report, *outcome);
  co_return print_report(report);
}

}  // namespace ostreld
