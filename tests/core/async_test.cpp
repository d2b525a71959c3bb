#include "ostreld/core/async.hpp"

#include <gtest/gtest.h>

#include "ostreld/testing/co_run.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostreld::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;

// Coroutine bodies run on OSTRELD_TEST_THREADS threads (8 under ThreadSanitizer), bounded in time.
using ostreld::testing::run;

awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(use_awaitable);
}

TEST(AsyncMutex, HandsTheLockOutInOrderOfArrival) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    AsyncMutex m;
    std::vector<int> order;
    auto first = co_await m.lock();
    OSTRELD_CO_ASSERT(first.has_value());
    std::vector<Task<void>> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(
          spawn(ex, [](AsyncMutex& m, std::vector<int>& order, int i) -> awaitable<void> {
            auto g = co_await m.lock();
            order.push_back(i);
            // Yield while holding it: nobody else may enter meanwhile.
            co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
            order.push_back(i);
          }(m, order, i)));
    }
    co_await asio::post(ex, use_awaitable);
    EXPECT_FALSE(m.try_lock().has_value());
    first->unlock();
    for (auto& w : waiters)
      EXPECT_TRUE((co_await w.join()).has_value());
    EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
    EXPECT_TRUE(m.try_lock().has_value());
  });
}

// A waiter whose wait is cancelled, by a lost race or by its task's abort, gets `Cancelled`
// as a value (nothing thrown), leaves the line without the lock, and the mutex goes on handing
// the lock out in order to those still waiting.
TEST(AsyncMutex, ACancelledLockReturnsCancelledAndLeavesTheMutexConsistent) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    AsyncMutex m;
    auto held = co_await m.lock();
    OSTRELD_CO_ASSERT(held.has_value());

    // Lost race: the timer wins while the lock is held.
    std::optional<std::expected<AsyncMutex::Guard, Cancelled>> raced;
    asio::steady_timer t(ex, 10ms);
    auto r = co_await ([&]() -> awaitable<void> { raced.emplace(co_await m.lock()); }() ||
                                    t.async_wait(asio::as_tuple(use_awaitable)));
    EXPECT_EQ(r.index(), 1u);
    OSTRELD_CO_ASSERT(raced.has_value());
    EXPECT_FALSE(raced->has_value());
    if (!*raced) {
      EXPECT_EQ(raced->error(), Cancelled{});
    }

    // Aborted task, between two waiters that stay in line.
    std::vector<int> order;
    auto waiter = [](AsyncMutex& m, std::vector<int>& order, int i) -> awaitable<int> {
      auto g = co_await m.lock();
      if (!g)
        co_return -i;
      order.push_back(i);
      co_return i;
    };
    auto first = spawn(ex, waiter(m, order, 1));
    auto aborted = spawn(ex, waiter(m, order, 2));
    auto last = spawn(ex, waiter(m, order, 3));
    co_await asio::post(ex, use_awaitable);
    aborted.abort();
    auto gone = co_await aborted.join();
    OSTRELD_CO_ASSERT(gone.has_value());
    EXPECT_EQ(*gone, -2) << "the aborted waiter's lock returned Cancelled";
    EXPECT_FALSE(m.try_lock().has_value());
    held->unlock();
    EXPECT_EQ((co_await first.join()).value_or(0), 1);
    EXPECT_EQ((co_await last.join()).value_or(0), 3);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    // Nobody holds it now: neither the cancelled waiters nor anyone else.
    EXPECT_TRUE(m.try_lock().has_value());
  });
}

TEST(OneShot, DeliversOneValue) {
  run([](asio::any_io_executor) -> awaitable<void> {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send("reply"));
    EXPECT_FALSE(tx.send("second"));
    auto v = co_await rx.receive();
    EXPECT_EQ(v.value_or(""), "reply");
  });
}

TEST(OneShot, ADroppedSenderIsReported) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = make_oneshot<int>();
    auto task = spawn(ex, [](OneShotSender<int> s) -> awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
      (void)s;  // dropped here, unsent
    }(std::move(tx)));
    auto v = co_await rx.receive();
    EXPECT_FALSE(v.has_value());
    if (!v) {
      EXPECT_EQ(v.error(), OneShotError::Dropped);
    }
  });
}

TEST(OneShot, SendingToAGoneReceiverFails) {
  auto [tx, rx] = make_oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(5));
}

TEST(Task, JoinGivesTheValue) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto t = spawn(ex, []() -> awaitable<int> {
      co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
      co_return 42;
    }());
    auto v = co_await t.join();
    EXPECT_EQ(v.value_or(0), 42);
    EXPECT_TRUE(t.is_finished());
  });
}

TEST(Task, AbortEndsAWaitingTask) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    bool after = false;
    auto t = spawn(ex, [](bool& after) -> awaitable<void> {
      co_await forever();
      after = true;
    }(after));
    co_await asio::post(ex, use_awaitable);
    EXPECT_FALSE(t.is_finished());
    t.abort();
    auto r = co_await t.join();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error(), JoinError::Aborted);
    }
    EXPECT_FALSE(after);
  });
}

TEST(Task, DroppingTheHandleDetaches) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = make_oneshot<int>();
    {
      auto t = spawn(ex, [](OneShotSender<int> s) -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        co_await timer.async_wait(use_awaitable);
        s.send(7);
      }(std::move(tx)));
    }
    auto v = co_await rx.receive();
    EXPECT_EQ(v.value_or(0), 7);
  });
}

TEST(Task, AWatchOnItsEndOutlivesTheHandleAndLeavesTheValue) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    EXPECT_TRUE(TaskEnd<int>{}.is_finished());
    co_await TaskEnd<int>{}.wait();

    auto [tx, rx] = make_oneshot<int>();
    auto t = spawn(ex, [](OneShotReceiver<int> r) -> awaitable<int> {
      co_return (co_await r.receive()).value_or(-1);
    }(std::move(rx)));
    TaskEnd<int> end = t.end();
    const TaskEnd<int> copy = end;
    co_await asio::post(ex, use_awaitable);
    EXPECT_FALSE(copy.is_finished());
    tx.send(9);
    co_await end.wait();
    EXPECT_TRUE(copy.is_finished());
    // Watching took nothing: the value is still the join's.
    auto v = co_await t.join();
    EXPECT_EQ(v.value_or(0), 9);
  });
}

TEST(Task, AFailingTaskReportsFailed) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto t = spawn(ex, []() -> awaitable<int> {
      co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
      throw std::runtime_error("broken invariant");
    }());
    auto r = co_await t.join();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error(), JoinError::Failed);
    }
  });
}

// A task that can be aborted follows the one rule: its exception is off from its top, and it
// asks after a failed wait. The opt-out must not throw even when the abort has already come
// (Asio throws at any other await of a cancelled task while the exception is on), and once it
// is off the task reads its abort as a value and ends by returning, not by an exception.
TEST(Cancellation, AnAbortedTaskTurnsTheExceptionOffAndSeesItsAbortAsAValue) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    struct Seen {
      bool before = true;
      bool wait_aborted = false;
      bool after = false;
      bool later_wait_returned = false;
    };
    Seen seen;
    Latch at_wait;
    auto t = spawn(ex, [](Seen& seen, Latch& at_wait) -> awaitable<void> {
      seen.before = co_await this_task_cancelled();
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      at_wait.set();
      auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
      seen.wait_aborted = ec == asio::error::operation_aborted;
      co_await cancellation_as_value();
      seen.after = co_await this_task_cancelled();
      co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
      seen.later_wait_returned = true;
    }(seen, at_wait));
    co_await at_wait.wait();
    t.abort();
    auto r = co_await t.join();
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(seen.before);
    EXPECT_TRUE(seen.wait_aborted);
    EXPECT_TRUE(seen.after);
    EXPECT_TRUE(seen.later_wait_returned);
  });
}

// The thread a handler posted to `ex` runs on.
std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> where;
  auto f = where.get_future();
  asio::post(ex, [&where] { where.set_value(std::this_thread::get_id()); });
  if (f.wait_for(10s) != std::future_status::ready)
    return {};
  return f.get();
}

// The contexts are handed out in turn, each on one thread of its own.
TEST(ConnectionThreads, ConnectionsGetAThreadOfTheirOwnInTurn) {
  {
    ConnectionThreads threads(2);
    const auto first = threads.next();
    const auto second = threads.next();
    const auto third = threads.next();
    const auto a = thread_of(first);
    const auto b = thread_of(second);
    EXPECT_NE(a, std::thread::id{});
    EXPECT_NE(b, std::thread::id{});
    EXPECT_NE(a, std::this_thread::get_id());
    EXPECT_NE(a, b);
    EXPECT_EQ(thread_of(third), a);
    EXPECT_EQ(thread_of(first), a) << "a context runs on one thread only";
  }
}

TEST(Latch, WakesEveryWaiterAndLetsLaterWaitsThroughAtOnce) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Latch latch;
    EXPECT_FALSE(latch.is_set());
    // Each waiter is a task of its own: on several threads they wake side by side.
    std::atomic<int> woken = 0;
    std::vector<Task<void>> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.push_back(spawn(ex, [](const Latch& l, std::atomic<int>& woken) -> awaitable<void> {
        co_await l.wait();
        ++woken;
      }(latch, woken)));
    co_await asio::post(ex, use_awaitable);
    EXPECT_EQ(woken, 0);
    latch.set();
    latch.set();  // a second raise changes nothing
    for (auto& w : waiters)
      EXPECT_TRUE((co_await w.join()).has_value());
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(latch.is_set());
    // Raised before the wait began: nothing is lost, the wait does not block.
    asio::steady_timer limit(ex, 5s);
    auto r = co_await (latch.wait() || limit.async_wait(use_awaitable));
    EXPECT_EQ(r.index(), 0u);
  });
}

TEST(Latch, ACancelledWaitEndsQuietlyAndTheLatchStillWorks) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Latch latch;
    asio::steady_timer t(ex, 10ms);
    // The wait loses the race: it is cancelled, completes without throwing and leaves the flag
    // down.
    auto r = co_await (latch.wait() || t.async_wait(asio::as_tuple(use_awaitable)));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(latch.is_set());
    // An aborted task waiting on it ends without the flag as well.
    auto aborted = spawn(ex, latch.wait());
    co_await asio::post(ex, use_awaitable);
    aborted.abort();
    // It ends by returning, not by an exception: the task has a value.
    EXPECT_TRUE((co_await aborted.join()).has_value());
    EXPECT_FALSE(latch.is_set());
    auto waiter = spawn(ex, latch.wait());
    co_await asio::post(ex, use_awaitable);
    latch.set();
    EXPECT_TRUE((co_await waiter.join()).has_value());
  });
}

TEST(Latch, ARaiseFromAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  Latch latch;
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await latch.wait();
        woke = latch.is_set();
      },
      asio::detached);
  std::thread raiser([&] { latch.set(); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!woke && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(50ms);
  raiser.join();
  EXPECT_TRUE(woke);
}

// A member that only ends when `release` is raised, whatever cancellation it gets.
awaitable<void> stubborn(const Latch& release, std::atomic<bool>& ended) {
  co_await cancellation_as_value();
  while (!release.is_set())
    co_await release.wait();
  ended = true;
}

TEST(TaskGroup, MembersEnterAndAnAbortEndsThemAllWithinTheWait) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    TaskGroup group;
    std::atomic<int> ended{0};
    auto member = [](std::atomic<int>& ended) -> awaitable<void> {
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{ended};
      co_await forever();
    };
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(group.enter(ex, member(ended)));
    // A member that is done at once leaves by itself.
    EXPECT_TRUE(group.enter(ex, []() -> awaitable<void> { co_return; }()));
    co_await asio::post(ex, use_awaitable);
    EXPECT_FALSE(group.is_closed());
    // Without an abort the members run on: the wait gives up at its bound.
    EXPECT_FALSE(co_await group.wait_for(20ms));
    EXPECT_EQ(group.size(), 5u);
    group.abort();
    EXPECT_TRUE(group.is_closed());
    EXPECT_TRUE(co_await group.wait_for(10s));
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(ended.load(), 5);
    // No member enters once the group is stopping; the body never starts.
    bool started = false;
    EXPECT_FALSE(group.enter(ex, [](bool& started) -> awaitable<void> {
      started = true;
      co_return;
    }(started)));
    co_await asio::post(ex, use_awaitable);
    EXPECT_FALSE(started);
    EXPECT_TRUE(co_await group.wait_for(0ms));
  });
}

TEST(TaskGroup, CloseStopsIntakeOnlyAndAnEmptyGroupIsDoneAtOnce) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    TaskGroup group;
    EXPECT_TRUE(co_await group.wait_for(10s));
    Latch release;
    std::atomic<bool> ended{false};
    EXPECT_TRUE(group.enter(ex, stubborn(release, ended)));
    group.close();
    EXPECT_FALSE(group.enter(ex, forever()));
    EXPECT_EQ(group.size(), 1u);
    release.set();
    EXPECT_TRUE(co_await group.wait_for(10s));
    EXPECT_TRUE(ended.load());
  });
}

TEST(TaskGroup, AMemberThatIgnoresItsAbortCannotHoldTheWaitPastItsBound) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    TaskGroup group;
    Latch release;
    std::atomic<bool> ended{false};
    EXPECT_TRUE(group.enter(ex, stubborn(release, ended)));
    EXPECT_TRUE(group.enter(ex, forever()));
    co_await asio::post(ex, use_awaitable);
    group.abort();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await group.wait_for(100ms));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 5s);
    // The obedient member is gone; the stubborn one is still there, and still counted.
    EXPECT_EQ(group.size(), 1u);
    EXPECT_FALSE(ended.load());
    release.set();
    EXPECT_TRUE(co_await group.wait_for(10s));
    EXPECT_TRUE(ended.load());
  });
}

TEST(TaskGroup, MembersOnTheCallersOwnStrandThatEndAtOnceLeaveCleanly) {
  // `enter` on the caller's strand starts the member inline; one that ends there must neither
  // stay counted nor be aborted later.
  asio::io_context io;
  auto strand = make_strand(io.get_executor());
  TaskGroup group;
  int ran = 0;
  asio::co_spawn(
      strand,
      [&]() -> awaitable<void> {
        for (int i = 0; i < 3; ++i)
          EXPECT_TRUE(group.enter(strand, [](int& ran) -> awaitable<void> {
            ++ran;
            co_return;
          }(ran)));
        co_return;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(group.size(), 0u);
  group.abort();
}

}  // namespace
}  // namespace ostreld::core
