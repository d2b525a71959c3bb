#include "ostreld/core/async.hpp"

#include <pthread.h>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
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

asio::awaitable<std::expected<AsyncMutex::Guard, Cancelled>> AsyncMutex::lock() {
  auto ex = co_await asio::this_coro::executor;
  std::unique_lock lock(waiters_.mutex());
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  // Ownership is handed over by `unlock` before the waiter completes: success means we own it,
  // and a waiter cancelled first has left the line without it.
  auto [ec] = co_await waiters_.async_wait(lock, ex, asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return std::unexpected(Cancelled{});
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

struct TaskGroup::State {
  struct Member {
    Task<void> task;
    bool ended = false;
    std::list<std::shared_ptr<Member>>::iterator where;
  };
  // Its mutex guards everything below; its waiters wait for the last member to end.
  WaitList idle;
  std::list<std::shared_ptr<Member>> members;
  bool taking = true;
  bool aborted = false;
};

namespace {

// Leaves the group when the member's body ends, however it ends (its frame destroyed unfinished
// with its context included).
struct Leave {
  std::shared_ptr<TaskGroup::State> group;
  std::shared_ptr<TaskGroup::State::Member> member;
  Leave(std::shared_ptr<TaskGroup::State> g, std::shared_ptr<TaskGroup::State::Member> m)
      : group(std::move(g)), member(std::move(m)) {}
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
  ~Leave() {
    std::lock_guard lock(group->idle.mutex());
    member->ended = true;
    group->members.erase(member->where);
    if (group->members.empty())
      group->idle.notify_all();
  }
};

asio::awaitable<void> run_member(std::shared_ptr<TaskGroup::State> group,
                                 std::shared_ptr<TaskGroup::State::Member> member,
                                 asio::awaitable<void> body) {
  const Leave leave(std::move(group), std::move(member));
  co_await std::move(body);
}

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::enter(const Strand& strand, asio::awaitable<void> body) {
  auto member = std::make_shared<State::Member>();
  {
    std::lock_guard lock(state_->idle.mutex());
    if (!state_->taking)
      return false;
    state_->members.push_back(member);
    member->where = std::prev(state_->members.end());
  }
  // The member may run, and even end, before its handle is kept here: it starts at once when
  // `strand` is the caller's own.
  Task<void> task = spawn_on(strand, run_member(state_, member, std::move(body)));
  std::lock_guard lock(state_->idle.mutex());
  if (!member->ended) {
    member->task = std::move(task);
    if (state_->aborted)
      member->task.abort();
  }
  return true;
}

bool TaskGroup::enter(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  return enter(make_strand(ex), std::move(body));
}

void TaskGroup::close() {
  std::lock_guard lock(state_->idle.mutex());
  state_->taking = false;
}

void TaskGroup::abort() {
  std::lock_guard lock(state_->idle.mutex());
  state_->taking = false;
  state_->aborted = true;
  for (auto& member : state_->members)
    member->task.abort();
}

bool TaskGroup::is_closed() const {
  std::lock_guard lock(state_->idle.mutex());
  return !state_->taking;
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->idle.mutex());
  return state_->members.size();
}

asio::awaitable<bool> TaskGroup::wait_for(std::chrono::steady_clock::duration bound) const {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto idle = [](std::shared_ptr<State> s, asio::any_io_executor ex) -> asio::awaitable<void> {
    std::unique_lock lock(s->idle.mutex());
    while (!s->members.empty()) {
      auto [ec] = co_await s->idle.async_wait(lock, ex, asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      lock.lock();
    }
  };
  asio::steady_timer timer(ex, bound);
  (void)co_await (idle(state_, ex) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return size() == 0;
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

ConnectionThreads::~ConnectionThreads() {
  stop();
}

asio::any_io_executor ConnectionThreads::next() {
  const std::size_t i = impl_->turn.fetch_add(1, std::memory_order_relaxed);
  return impl_->contexts[i % impl_->contexts.size()]->io.get_executor();
}

}  // namespace ostreld::core
