#include "ostreld/core/async.hpp"

#include <pthread.h>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <thread>
#include <vector>

namespace ostreld::core {

struct WaitList::Node {
  explicit Node(Op o) : op(std::move(o)) {}
  Op op;
  std::list<std::shared_ptr<Node>>::iterator where;
  bool linked = true;
};

WaitList::WaitList() : core_(std::make_shared<Core>()) {}

WaitList::~WaitList() {
  // Nobody may still wait on a list being destroyed: its owner has ended every waiter.
  std::lock_guard lock(core_->mutex);
  for (auto& n : core_->nodes) {
    n->linked = false;
    std::move(n->op).complete(asio::error::make_error_code(asio::error::operation_aborted));
  }
  core_->nodes.clear();
}

void WaitList::add(std::unique_lock<std::mutex>& lock, Op op) {
  auto slot = asio::get_associated_cancellation_slot(op.handler);
  auto node = std::make_shared<Node>(std::move(op));
  core_->nodes.push_back(node);
  node->where = std::prev(core_->nodes.end());
  if (slot.is_connected()) {
    std::weak_ptr<Core> weak_core = core_;
    std::weak_ptr<Node> weak_node = node;
    slot.assign([weak_core, weak_node](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none)
        return;
      auto c = weak_core.lock();
      auto n = weak_node.lock();
      if (!c || !n)
        return;
      std::lock_guard guard(c->mutex);
      if (!n->linked)
        return;
      n->linked = false;
      c->nodes.erase(n->where);
      std::move(n->op).complete(asio::error::make_error_code(asio::error::operation_aborted));
    });
  }
  // Last: once the mutex is free the waiter may be notified and resumed on another thread, which
  // can destroy the coroutine frame that holds `lock` (and this list), so neither is touched after
  // the unlock.
  std::mutex* m = lock.release();
  lock = std::unique_lock<std::mutex>(*m, std::defer_lock);
  m->unlock();
}

bool WaitList::notify_one() {
  if (core_->nodes.empty())
    return false;
  auto n = std::move(core_->nodes.front());
  core_->nodes.pop_front();
  n->linked = false;
  std::move(n->op).complete(boost::system::error_code{});
  return true;
}

void WaitList::notify_all(boost::system::error_code ec) {
  auto nodes = std::move(core_->nodes);
  core_->nodes.clear();
  for (auto& n : nodes) {
    n->linked = false;
    std::move(n->op).complete(ec);
  }
}

bool WaitList::empty() const {
  return core_->nodes.empty();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto ex = co_await asio::this_coro::executor;
  std::unique_lock lock(waiters_.mutex());
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  // Ownership is handed over by `unlock` before the waiter completes: success means we own it.
  co_await waiters_.async_wait(lock, ex, asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(waiters_.mutex());
  if (locked_)
    return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(waiters_.mutex());
  if (!waiters_.notify_one())
    locked_ = false;
}

void Latch::set() {
  std::lock_guard lock(waiters_.mutex());
  if (set_)
    return;
  set_ = true;
  waiters_.notify_all();
}

bool Latch::is_set() const {
  std::lock_guard lock(waiters_.mutex());
  return set_;
}

asio::awaitable<void> Latch::wait() const {
  auto ex = co_await asio::this_coro::executor;
  std::unique_lock lock(waiters_.mutex());
  if (set_)
    co_return;
  // A cancelled wait completes with `operation_aborted`; the caller tells the two apart by
  // `is_set`, so the code itself is of no interest here.
  (void)co_await waiters_.async_wait(lock, ex, asio::as_tuple(asio::use_awaitable));
}

asio::io_context::executor_type io_executor(const asio::any_io_executor& ex) {
  // Every executor here belongs to an io_context: the daemon's runtime and each test's own.
  auto& context = asio::query(ex, asio::execution::context);
  return static_cast<asio::io_context&>(context).get_executor();
}

asio::any_io_executor runtime_executor(const asio::any_io_executor& ex) {
  return io_executor(ex);
}

struct ConnectionThreads::Impl {
  struct One {
    // A hint of one thread: a handler posted from this thread is queued here, never handed to a
    // woken worker.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<One>> contexts;
  std::atomic<std::size_t> turn{0};
};

ConnectionThreads::ConnectionThreads(unsigned count) : impl_(std::make_unique<Impl>()) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    auto one = std::make_unique<Impl::One>();
    one->thread = std::thread([&io = one->io] {
      pthread_setname_np(pthread_self(), "connection");
      io.run();
    });
    impl_->contexts.push_back(std::move(one));
  }
}

void ConnectionThreads::stop() {
  for (auto& one : impl_->contexts) {
    one->work.reset();
    one->io.stop();
  }
  for (auto& one : impl_->contexts) {
    if (one->thread.joinable())
      one->thread.join();
  }
}

ConnectionThreads::~ConnectionThreads() { stop(); }

asio::any_io_executor ConnectionThreads::next() {
  const std::size_t i = impl_->turn.fetch_add(1, std::memory_order_relaxed);
  return impl_->contexts[i % impl_->contexts.size()]->io.get_executor();
}

}  // namespace ostreld::core
