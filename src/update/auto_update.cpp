#include "ostreld/update/auto_update.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostreld/core/cancellation.hpp"
#include "ostreld/core/clock.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/service/launchd.hpp"

namespace ostreld::update {
namespace {

namespace asio = boost::asio;
using core::LogField;

constexpr std::string_view TARGET = "ostreld::supervisor";

class SteadyTickClock final : public TickClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> wait_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
};

/// One check. Returns false when it ended because the task is being cancelled.
asio::awaitable<bool> check_once(AutoUpdateSetup& setup) {
  const UpdateContext& ctx = setup.context;
  auto manifest = co_await fetch_manifest(ctx.manifest_url, *ctx.client);
  std::expected<void, UpdateError> outcome;
  if (!manifest) {
    outcome = std::unexpected(manifest.error());
  } else if (is_newer(manifest->latest, ctx.version)) {
    outcome = co_await apply_update(ctx, *manifest, *setup.service);
    if (outcome) {
      OSTRELD_INFO(TARGET, "auto-update: swapped binary + restart issued",
                   LogField{"from", ctx.version}, LogField{"to", manifest->latest});
    }
  } else {
    OSTRELD_DEBUG(TARGET, "auto-update: up to date", LogField{"version", ctx.version});
  }
  if (!outcome) {
    // An abort ends the exchange it waits on; that is no failure of the check.
    if (co_await core::this_task_cancelled())
      co_return false;
    OSTRELD_WARN(TARGET, "auto-update check failed; will retry next interval",
                 LogField{"error", outcome.error().to_string()});
  }
  co_return true;
}

}  // namespace

std::shared_ptr<TickClock> steady_tick_clock() {
  return std::make_shared<SteadyTickClock>();
}

asio::awaitable<void> run_auto_update(AutoUpdateSetup setup) {
  // The grid starts now; its first tick (now) is consumed without a check.
  const auto interval = core::saturating_secs(setup.interval_secs);
  auto next = core::deadline_after(setup.clock->now(), interval);
  for (;;) {
    if (!co_await setup.clock->wait_until(next))
      co_return;
    next = core::deadline_after(next, interval);
    if (!co_await check_once(setup))
      co_return;
  }
}

asio::awaitable<void> auto_update_task(std::string manifest_url, std::uint64_t interval_secs) {
  auto ex = co_await asio::this_coro::executor;
  auto context = UpdateContext::current(std::move(manifest_url), ex);
  if (!context) {
    OSTRELD_WARN(TARGET, "auto-update: cannot resolve current exe; task exiting",
                 LogField{"error", context.error().to_string()});
    co_return;
  }
  // A named object, not a temporary inside the co_await: GCC 12 destroys such temporaries of
  // a coroutine call twice.
  AutoUpdateSetup setup{
      .context = std::move(*context),
      .service = std::make_unique<service::LaunchdManager>(),
      .clock = steady_tick_clock(),
      .interval_secs = interval_secs,
  };
  co_await run_auto_update(std::move(setup));
}

}  // namespace ostreld::update
