#include "ostreld/ostreld/enroll_command.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "ostreld/config/config.hpp"
#include "ostreld/core/endpoints.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/enroll/enroll.hpp"

namespace ostreld {

using core::DaemonError;

boost::asio::awaitable<std::expected<std::string, DaemonError>> enroll_command(
    const std::filesystem::path& config_path, const EnrollArgs& args,
    http::ClientOptions client_options) {
  // Why the configuration did not load is not shown: the hint is what the operator needs.
  auto config = config::Config::load(config_path);
  if (!config)
    co_return std::unexpected(DaemonError::other(fmt::format(
        "no config at {}; run `ostreld setup` first", core::display_path(config_path))));
  if (!args.token)
    co_return std::unexpected(DaemonError::other(
        fmt::format("device-link enrollment is not yet available; enroll with a single-use "
                    "token: `ostreld enroll --token {}...`",
                    core::ENROLLMENT_TOKEN_PREFIX)));
  auto identity = core::Identity::load(config->identity_path);
  if (!identity)
    co_return std::unexpected(DaemonError::other(
        fmt::format("load identity {}: {}; run `ostreld setup` first",
                    core::display_path(config->identity_path), identity.error().to_string())));

  const auto facts = enroll::HostFacts::of_this_host(config->mode);
  enroll::EnrollFlow flow(co_await boost::asio::this_coro::executor, config->control_plane_url,
                          identity->public_key(), std::move(client_options));
  auto linked = co_await flow.enroll_with_token(*args.token, facts);
  if (!linked)
    co_return std::unexpected(
        DaemonError::other(fmt::format("enrollment failed: {}", linked.error().to_string())));

  config->daemon_id = linked->daemon_id;
  config->org = linked->org_id;
  if (auto saved = config->save(config_path); !saved)
    co_return std::unexpected(std::move(saved.error()));

  // The certificate stays in the flow: it is neither written nor shown. The org is stored as the
  // control plane gave it and shown with its controls escaped.
  co_return fmt::format(
      "enrolled (token path, burned on use):\n"
      "  daemon:   {}\n"
      "  org:      {}\n"
      "  wrote:    {}\n"
      "  next:     `ostreld run` (or `systemctl enable --now ostreld.service`)\n",
      linked->daemon_id.to_string(), core::safe_text(linked->org_id.to_string()),
      core::display_path(config_path));
}

}  // namespace ostreld
