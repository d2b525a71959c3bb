#pragma once
// Racing one operation against a latch (a shutdown request, say), so that a wait of any length
// ends once the latch is raised, and the operation given up on ends silently.

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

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
  using namespace asio::experimental::awaitable_operators;
  if (latch.is_set())
    co_return std::nullopt;
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    auto raced = co_await (latch.wait() || std::move(op));
    if (raced.index() == 1)
      result.emplace(std::move(std::get<1>(raced)));
  } catch (...) {
    // A branch cancelled between two of its waits ends by throwing `operation_aborted`; when
    // both end so, the race rethrows. Only the cause, checked below, tells whether it matters.
    failure = std::current_exception();
  }
  if (latch.is_set() || cancelled(co_await asio::this_coro::cancellation_state))
    co_return std::nullopt;
  if (failure)
    std::rethrow_exception(failure);
  co_return result;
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
