#pragma once
// Racing one operation against a latch (a shutdown request, say), so that a wait of any length
// ends once the latch is raised, and the operation given up on ends silently.

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostreld/core/async.hpp"

namespace ostreld::core {

/// Runs `op` until it completes or `latch` is raised, whichever comes first. Returns `op`'s
/// result, or nullopt when the latch came first (a latch already raised: at once, `op` never
/// started) or the caller itself was cancelled while the race ran. On nullopt whatever `op`
/// reported (an aborted read, say) is dropped: it is the cancellation's doing, not a failure to
/// report. An exception of `op` is rethrown only when neither the latch nor a cancellation
/// explains it; errors of `op` that are values come back as they are.
///
/// A cancellation of the caller that came before the call reaches neither branch (Asio hands a
/// cancellation only to the waits running when it comes): `op` then runs to its own end. Check
/// `cancelled` first where `op` may wait for ever.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_latched(const Latch& latch,
                                                        boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  namespace experimental = asio::experimental;
  if (latch.is_set())
    co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  // A branch's result must have a default value (the one a branch that threw gives).
  auto held = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(op));
  };
  // Each branch's failure comes back as a value: a branch cancelled between two of its waits
  // ends by throwing `operation_aborted`, which only the cause, checked below, explains.
  auto [order, latch_failure, op_failure, result] =
      co_await experimental::make_parallel_group(
          asio::co_spawn(ex, latch.wait(), asio::deferred),
          asio::co_spawn(ex, held(std::move(op)), asio::deferred))
          .async_wait(experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)latch_failure;
  if (latch.is_set() || cancelled(co_await asio::this_coro::cancellation_state))
    co_return std::nullopt;
  // Neither the latch nor a cancellation ended the wait for the latch: `op` completed first.
  if (op_failure)
    std::rethrow_exception(op_failure);
  co_return std::move(result);
}

/// `unless_latched` for an operation without a result: true when `op` completed, false when the
/// latch came first or the caller was cancelled.
inline boost::asio::awaitable<bool> unless_latched(const Latch& latch,
                                                   boost::asio::awaitable<void> op) {
  auto body = [](boost::asio::awaitable<void> op) -> boost::asio::awaitable<bool> {
    co_await std::move(op);
    co_return true;
  };
  auto done = co_await unless_latched(latch, body(std::move(op)));
  co_return done.has_value();
}

}  // namespace ostreld::core
