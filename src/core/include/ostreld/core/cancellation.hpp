#pragma once
// How a coroutine learns that it was cancelled (it lost a race, or its task was aborted), and
// the one way every task that can be aborted handles it. Errors are values here, a
// cancellation's too, so no exception leaves a task:
//
//     asio::awaitable<void> serve(...) {
//       co_await core::cancellation_as_value();     // at the top: waits return, never throw
//       for (;;) {
//         if (co_await core::this_task_cancelled()) // before each step that starts new work
//           co_return;
//         auto [ec, n] = co_await sock.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
//         if (ec) {
//           if (co_await core::this_task_cancelled())  // the cancellation's doing: no report
//             co_return;
//           ...                                        // a failure of its own
//         }
//       }
//     }
//
// Kept light (no io_context) for the stream helpers that include it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

namespace ostreld::core {

namespace asio = boost::asio;

/// What a wait gives instead of the thing it waited for when it was cancelled (a lost race, an
/// aborted task). A cancellation is on purpose: whoever gets it ends silently, without a warning.
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

/// Whether `state` (what `co_await asio::this_coro::cancellation_state` gives) holds a
/// cancellation: the coroutine lost a race or its task was aborted. The question
/// `this_task_cancelled` asks, for a loop that holds the state. Reading the state never throws,
/// so this is also the form for code that may run in a task which kept Asio's exception on.
inline bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

/// Whether the calling coroutine was cancelled: it lost a race, or its task was aborted. A
/// failure it saw is then the cancellation's doing and is not reported.
///
/// The rule for a task that can be aborted: it turns Asio's exception off at its top
/// (`cancellation_as_value`), reads every wait's result, and asks this after a failed wait and
/// before each step that starts new work, since a cancellation that came between two waits
/// reaches neither of them. In a task that kept the exception on, awaiting this once cancelled
/// throws `operation_aborted`, as awaiting anything then does; such code reads the state instead
/// (`cancelled`).
inline asio::awaitable<bool> this_task_cancelled() {
  co_return cancelled(co_await asio::this_coro::cancellation_state);
}

/// Turns Asio's cancellation exception off for the calling task, as `this_task_cancelled`'s
/// rule asks. With it on, a cancelled task throws `operation_aborted` at its next `co_await` of
/// anything but this; with it off, every await goes ahead and each wait reports its own result
/// (`operation_aborted` for the one the cancellation reached). The setting is the task's, not
/// the awaiting coroutine's: it holds in every coroutine of the task, its callers too, until the
/// task ends.
constexpr asio::this_coro::throw_if_cancelled_1_t cancellation_as_value() {
  return asio::this_coro::throw_if_cancelled(false);
}

}  // namespace ostreld::core
