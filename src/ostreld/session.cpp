/*
 * Provides small helpers for session code. stopping() reports true when the shutdown latch is set,
 * and otherwise asks whether the current task was cancelled. UuidHash runs FNV-1a over the UUID
 * bytes. WorkspaceTable hands out its map only while its async mutex is held.
 */
#include "ostreld/ostreld/session.hpp"

#include "ostreld/core/cancellation.hpp"

namespace ostreld {

boost::asio::awaitable<bool> stopping(const core::Latch* shutdown) {
  if (shutdown != nullptr && shutdown->is_set())
    co_return true;
  co_return co_await core::this_task_cancelled();
}

std::size_t UuidHash::operator()(const core::Uuid& id) const noexcept {
  std::size_t h = 14695981039346656037ull;
  for (auto b : id.bytes())
    h = (h ^ b) * 1099511628211ull;
  return h;
}

boost::asio::awaitable<std::expected<WorkspaceTable::Locked, core::Cancelled>>
WorkspaceTable::lock() {
  auto guard = co_await mutex_.lock();
  if (!guard)
    co_return std::unexpected(guard.error());
  co_return Locked(std::move(*guard), &map_);
}

}  // namespace ostreld
