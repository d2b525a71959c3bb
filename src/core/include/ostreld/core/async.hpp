#pragma once
// Asynchronous building blocks shared by every module that runs tasks: a handle for a spawned
// task that can be joined or aborted, an asynchronous FIFO mutex, a one-shot reply slot, and the
// helpers that let hand-written Asio operations park their completion handlers safely. How a
// task notices its cancellation is in cancellation.hpp.
//
// Everything here is thread-safe: the runtime is one io_context run by several threads.

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostreld/core/cancellation.hpp"

namespace ostreld::core {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Parking completion handlers

/// The first non-empty buffer of a buffer sequence (an empty buffer when all are empty).
template <class Buffers>
auto first_buffer(const Buffers& buffers) {
  using Buffer = std::decay_t<decltype(*asio::buffer_sequence_begin(buffers))>;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    Buffer b = *it;
    if (b.size() != 0)
      return b;
  }
  return Buffer{};
}

/// A completion handler waiting inside a hand-written asynchronous operation, together with a
/// work-tracking reference to its executor so the io_context keeps running while it waits.
template <class Signature>
struct PendingOp {
  asio::any_io_executor work;
  /// Set when the handler's executor is only a completion executor (a handler that was already
  /// type-erased): the completion is then posted to `work` and dispatched from there.
  std::optional<asio::any_completion_executor> relay;
  asio::any_completion_handler<Signature> handler;

  /// Takes `h` and tracks work on its associated executor (`fallback` when it has none). Must be
  /// given the concrete handler, before type erasure, so that its executor keeps its full type.
  template <class Handler>
  PendingOp(Handler&& h, const asio::any_io_executor& fallback)
      : work(work_of(h, fallback)),
        relay(relay_of(h, fallback)),
        handler(std::forward<Handler>(h)) {}
  // Move construction only: Asio's any_completion_handler move assignment recurses in 1.81.
  PendingOp(PendingOp&&) noexcept = default;
  PendingOp& operator=(PendingOp&&) = delete;

 private:
  template <class Handler>
  using Ex = asio::associated_executor_t<std::decay_t<Handler>, asio::any_io_executor>;

  template <class Handler>
  static asio::any_io_executor work_of(const Handler& h, const asio::any_io_executor& fallback) {
    if constexpr (std::is_convertible_v<Ex<Handler>, asio::any_io_executor>) {
      return asio::prefer(asio::any_io_executor(asio::get_associated_executor(h, fallback)),
                          asio::execution::outstanding_work.tracked);
    } else {
      return asio::prefer(fallback, asio::execution::outstanding_work.tracked);
    }
  }
  template <class Handler>
  static std::optional<asio::any_completion_executor> relay_of(
      const Handler& h, const asio::any_io_executor& fallback) {
    if constexpr (std::is_convertible_v<Ex<Handler>, asio::any_io_executor>) {
      return std::nullopt;
    } else {
      return asio::any_completion_executor(asio::get_associated_executor(h, fallback));
    }
  }

 public:
  /// Invokes the handler with `args` through a post to its executor: never inline, so the
  /// caller may hold its own locks and the handler never re-enters the code completing it.
  template <class... Args>
  void complete(Args... args) && {
    auto ex = work;
    if (relay) {
      asio::post(
          ex, [r = std::move(*relay), h = std::move(handler), ... a = std::move(args)]() mutable {
            asio::dispatch(r, [h = std::move(h), ... a = std::move(a)]() mutable {
              std::move(h)(std::move(a)...);
            });
          });
      return;
    }
    asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
  }
};

/// A thread-safe FIFO of waiting operations guarding some state behind the list's own mutex.
///
/// Use: lock `mutex()`, test the state, and when it is not ready call `async_wait` with the held
/// lock (it is released once the waiter is queued, so no notification is lost). Whoever changes
/// the state does so under the same mutex and calls `notify_one` or `notify_all`. A waiter whose
/// operation is cancelled (per-operation cancellation, e.g. a lost race or an aborted task) leaves
/// the list and completes with `operation_aborted`; a waiter that was already notified completes
/// with success even if cancellation comes later.
class WaitList {
 public:
  using Op = PendingOp<void(boost::system::error_code)>;

  WaitList();
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  std::mutex& mutex() { return core_->mutex; }

  /// Queues a waiter; `lock` must hold `mutex()` and is unlocked on return. Completes with an
  /// empty code when notified, `operation_aborted` when cancelled. `fallback` is the executor used
  /// when the handler has none of its own.
  template <class Token>
  auto async_wait(std::unique_lock<std::mutex>& lock, const asio::any_io_executor& fallback,
                  Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, &lock, fallback](auto handler) { add(lock, Op(std::move(handler), fallback)); },
        token);
  }

  /// With `mutex()` held: completes the oldest waiter with success. False when none waits.
  bool notify_one();
  /// With `mutex()` held: completes every waiter with `ec`.
  void notify_all(boost::system::error_code ec = {});
  /// With `mutex()` held: whether anyone waits.
  bool empty() const;

 private:
  struct Node;
  struct Core {
    std::mutex mutex;
    std::list<std::shared_ptr<Node>> nodes;
  };
  void add(std::unique_lock<std::mutex>& lock, Op op);

  std::shared_ptr<Core> core_;
};

// ---------------------------------------------------------------------------------------------
// Async mutex

/// An asynchronous mutex handing the lock out strictly in the order of arrival. The holder may
/// await while holding it. Not recursive.
class AsyncMutex {
 public:
  /// Ownership of the lock; releasing it (destruction or `unlock`) hands the lock to the oldest
  /// waiter. Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    /// Releases the lock early; a no-op on an empty guard.
    void unlock() {
      if (mutex_ != nullptr)
        std::exchange(mutex_, nullptr)->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits in line for the lock. A caller whose wait is cancelled (a lost race, an aborted task)
  /// leaves the line without the lock and gets `Cancelled`; a lock handed to it before the
  /// cancellation came is its own. Either way the mutex stays consistent: it is held by the
  /// guards given out and by nobody else. The mutex must outlive the guard.
  asio::awaitable<std::expected<Guard, Cancelled>> lock();
  /// Takes the lock when it is free and nobody waits for it.
  std::optional<Guard> try_lock();

 private:
  void unlock();
  WaitList waiters_;
  bool locked_ = false;  // guarded by waiters_.mutex()
};

// ---------------------------------------------------------------------------------------------
// Latch

/// A flag that is raised once and never lowered, which any number of tasks may wait for: the way
/// to hand one event (a shutdown request, say) to every wait that must notice it, whenever it
/// came. Thread-safe; `set` may be called from any thread, a signal handler's completion among
/// them.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  /// Raises the flag and wakes every waiter; later calls change nothing.
  void set();
  /// Whether the flag has been raised.
  bool is_set() const;

  /// Completes once the flag is raised, at once when it already is. A cancelled wait (the losing
  /// branch of a race, an aborted task) completes as well, silently and without the flag: ask
  /// `is_set` afterwards where the difference matters. The latch must outlive the wait.
  asio::awaitable<void> wait() const;

 private:
  mutable WaitList waiters_;
  bool set_ = false;  // guarded by waiters_.mutex()
};

// ---------------------------------------------------------------------------------------------
// One-shot reply

/// Why a one-shot receive gave no value.
enum class OneShotError : std::uint8_t {
  /// The sender was destroyed without sending.
  Dropped,
  /// The receiving operation was cancelled.
  Cancelled,
};

template <class T>
struct OneShotState {
  WaitList waiters;
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};

/// The sending half of a one-shot reply slot.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  /// Delivers `value`. Returns false, destroying the value, when the receiver is gone (or a value
  /// was sent before). The value is destroyed here, on the caller's thread.
  bool send(T value) {
    if (!state_)
      return false;
    std::unique_lock lock(state_->waiters.mutex());
    if (state_->receiver_gone || state_->sent) {
      lock.unlock();
      return false;
    }
    state_->value.emplace(std::move(value));
    state_->sent = true;
    state_->waiters.notify_all();
    return true;
  }

  /// Whether the receiver has been destroyed: an answer would be discarded.
  bool is_closed() const {
    if (!state_)
      return true;
    std::lock_guard lock(state_->waiters.mutex());
    return state_->receiver_gone;
  }

 private:
  void release() {
    if (!state_)
      return;
    {
      std::lock_guard lock(state_->waiters.mutex());
      state_->sender_gone = true;
      state_->waiters.notify_all();
    }
    state_.reset();
  }
  std::shared_ptr<OneShotState<T>> state_;
};

/// The receiving half of a one-shot reply slot.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  /// Waits for the value. `Dropped` when the sender went away without sending, `Cancelled` when
  /// this wait was cancelled (the value, if it comes later, is kept for another receive).
  asio::awaitable<std::expected<T, OneShotError>> receive() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::unique_lock lock(state_->waiters.mutex());
      if (state_->value) {
        T v = std::move(*state_->value);
        state_->value.reset();
        co_return v;
      }
      if (state_->sender_gone || state_->sent)
        co_return std::unexpected(OneShotError::Dropped);
      auto [ec] =
          co_await state_->waiters.async_wait(lock, ex, asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return std::unexpected(OneShotError::Cancelled);
    }
  }

 private:
  void release() {
    if (!state_)
      return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->waiters.mutex());
      state_->receiver_gone = true;
      dropped = std::move(state_->value);
      state_->value.reset();
    }
    state_.reset();
  }
  std::shared_ptr<OneShotState<T>> state_;
};

/// Makes a connected one-shot pair: exactly one value travels from the sender to the receiver.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// Tasks

/// Why joining a task gave no value.
enum class JoinError : std::uint8_t {
  /// The task was aborted before it finished.
  Aborted,
  /// The task ended with an exception (an invariant of its own code broke).
  Failed,
};

/// A strand straight on an io_context's executor, the kind every strand here is. Held in an
/// `any_io_executor` it fits in place, and posting, deferring or tracking work through it
/// converts its executor statically; a strand on a type-erased executor costs an allocation and
/// a chain of virtual calls for each of those steps, several times per stream operation.
using Strand = asio::strand<asio::io_context::executor_type>;

/// The executor of the io_context `ex` belongs to (`ex` must belong to one), without any strand
/// `ex` may be.
asio::io_context::executor_type io_executor(const asio::any_io_executor& ex);

/// A new strand on the io_context `ex` belongs to, standing on its own (not nested in a strand
/// `ex` may be).
inline Strand make_strand(const asio::any_io_executor& ex) {
  return asio::make_strand(io_executor(ex));
}

template <class T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  WaitList joiners;
  bool done = false;
  bool abort_requested = false;
  std::optional<Value> value;
  std::exception_ptr error;
  asio::cancellation_signal signal;  // emitted only on `strand`
  Strand strand;
  explicit TaskState(Strand s) : strand(std::move(s)) {}
};

/// A watch on a task's end that does not own the task: copies of it wait for the end or ask
/// about it, and none takes the task's value or stops it.
template <class T = void>
class TaskEnd {
 public:
  TaskEnd() = default;
  explicit TaskEnd(std::shared_ptr<TaskState<T>> s) : state_(std::move(s)) {}

  /// Waits until the task has ended (at once for an empty watch). A cancelled wait returns
  /// early; ask `is_finished` afterwards.
  asio::awaitable<void> wait() const {
    if (!state_)
      co_return;
    auto ex = co_await asio::this_coro::executor;
    std::unique_lock lock(state_->joiners.mutex());
    while (!state_->done) {
      auto [ec] =
          co_await state_->joiners.async_wait(lock, ex, asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      lock.lock();
    }
  }

  /// Whether the task has ended (true for an empty watch).
  bool is_finished() const {
    if (!state_)
      return true;
    std::lock_guard lock(state_->joiners.mutex());
    return state_->done;
  }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

/// The handle of a spawned task. Joining waits for its end; aborting delivers terminal
/// cancellation to the operation it awaits (and every later one), which unwinds it. Dropping the
/// handle detaches the task: it runs on to its end. Movable, not copyable.
template <class T = void>
class Task {
 public:
  using Value = typename TaskState<T>::Value;

  Task() = default;
  explicit Task(std::shared_ptr<TaskState<T>> s) : state_(std::move(s)) {}

  /// Waits for the task to end and takes its value (`std::monostate` for `Task<void>`).
  /// Only one join may take the value; a second join after that gets `Failed`.
  asio::awaitable<std::expected<Value, JoinError>> join() {
    auto ex = co_await asio::this_coro::executor;
    std::unique_lock lock(state_->joiners.mutex());
    while (!state_->done) {
      auto [ec] =
          co_await state_->joiners.async_wait(lock, ex, asio::as_tuple(asio::use_awaitable));
      lock.lock();
      if (ec && !state_->done)
        co_return std::unexpected(JoinError::Aborted);
    }
    if (state_->value) {
      Value v = std::move(*state_->value);
      state_->value.reset();
      co_return v;
    }
    co_return std::unexpected(state_->abort_requested ? JoinError::Aborted : JoinError::Failed);
  }

  /// Requests terminal cancellation of the task; it ends at its next cancellable wait. A task
  /// that already finished keeps its result. Safe from any thread; idempotent.
  void abort() {
    if (!state_)
      return;
    {
      std::lock_guard lock(state_->joiners.mutex());
      if (state_->done)
        return;
      state_->abort_requested = true;
    }
    asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
  }

  /// Whether the task has ended (by finishing, failing or being aborted).
  bool is_finished() const {
    if (!state_)
      return true;
    std::lock_guard lock(state_->joiners.mutex());
    return state_->done;
  }

  /// A watch on the task's end that outlives this handle.
  TaskEnd<T> end() const { return TaskEnd<T>(state_); }

  bool valid() const { return state_ != nullptr; }
  /// Forgets the task without stopping it (what destruction does too).
  void detach() { state_.reset(); }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

/// Spawns `body` as a task on `strand`, which also carries its cancellation signal. Use it when
/// the task must share a strand with state it touches directly. Returns its handle.
template <class T>
Task<T> spawn_on(const Strand& strand, asio::awaitable<T> body) {
  auto state = std::make_shared<TaskState<T>>(strand);
  auto finish = [state](std::exception_ptr e, auto... v) {
    std::lock_guard lock(state->joiners.mutex());
    if (e) {
      state->error = e;
    } else if constexpr (std::is_void_v<T>) {
      state->value.emplace();
    } else {
      (state->value.emplace(std::move(v)), ...);
    }
    state->done = true;
    state->joiners.notify_all();
  };
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(finish)));
  return Task<T>(std::move(state));
}

/// The executor of the io_context `ex` belongs to (`ex` must belong to one), without any strand
/// `ex` may be. Strands made on it stand on their own instead of nesting inside the strand `ex`
/// may be, so a task spawned from a stranded task does not queue behind its parent.
asio::any_io_executor runtime_executor(const asio::any_io_executor& ex);

/// Spawns `body` as a task on a strand of its own on `ex`'s runtime (`runtime_executor`), so
/// that its cancellation signal is only ever touched from that strand. Returns its handle.
template <class T>
Task<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  return spawn_on(make_strand(ex), std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Task groups

/// Tasks that must all have ended before what they use goes away (a session's data-stream
/// handlers, before its connection). A member enters while the group takes members and leaves
/// when it ends; the owner's stop is `abort` (no new member, terminal cancellation to every
/// member), then `wait_for` with a bound, so a member that ignores its cancellation holds the
/// stop up for the bound and no longer. Thread-safe. Destroying the group detaches the members
/// still running.
///
///     core::TaskGroup handlers;
///     if (!handlers.enter(strand, handle(std::move(stream))))
///       ...                                  // stopping: the body never starts
///     handlers.abort();
///     bool all_ended = co_await handlers.wait_for(std::chrono::seconds(2));
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Starts `body` as a member on `strand` (as `spawn_on`). False once the group takes no more
  /// members (`close`, `abort`): `body` is then destroyed unstarted, here.
  bool enter(const Strand& strand, asio::awaitable<void> body);
  /// `enter` on a strand of its own on `ex`'s runtime (as `spawn`).
  bool enter(const asio::any_io_executor& ex, asio::awaitable<void> body);

  /// Takes no more members; those running go on.
  void close();
  /// Takes no more members and aborts every member (as `Task::abort`), those entering now too.
  void abort();

  /// Whether the group takes no more members.
  bool is_closed() const;
  /// Members that have not ended yet.
  std::size_t size() const;

  /// Waits until every member has ended, or `bound` has passed. True when none is running. A
  /// cancellation of the wait ends it early, with the same answer.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration bound) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Connection threads

/// Single-threaded io_contexts for connections whose whole data path is serial: one WebSocket,
/// the multiplexer over it, its streams and the sockets they are proxied to. On the runtime's
/// shared io_context every handler of such a path woke another worker (a futex call and a move
/// to another core per frame); on a context of its own the path stays on one thread and a
/// frame crosses none. Whoever opens a connection takes a context (`next`) and hands it down to
/// the connection's opening. Work from the runtime's threads still reaches them (posted
/// operations wake the connection's thread).
class ConnectionThreads {
 public:
  /// Starts `count` (at least one) threads, each running a context of its own.
  explicit ConnectionThreads(unsigned count);
  /// Stops the contexts and joins their threads; operations still queued stay until the
  /// contexts are destroyed. Idempotent.
  void stop();
  /// Stops (as `stop`), then destroys the contexts: operations still queued are dropped with
  /// them.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  /// The executor of the next context, in turn.
  asio::any_io_executor next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostreld::core
