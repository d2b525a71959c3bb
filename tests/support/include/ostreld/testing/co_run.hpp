#pragma once
// Running a coroutine test body to completion on an io_context, with a bounded wait: the one
// runner of the coroutine tests.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

/// Inside a coroutine test body: records a failure and leaves the coroutine when `cond` is false
/// (gtest's ASSERT_* cannot `co_return`).
#define OSTRELD_CO_ASSERT(cond)                  \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

namespace ostreld::testing {

/// The number of threads that run a test's io_context: OSTRELD_TEST_THREADS when set to a
/// number from 1 to 64, otherwise 1. The ThreadSanitizer run sets 8, like the daemon's runtime
/// on a larger host.
inline unsigned test_threads() {
  if (const char* v = std::getenv("OSTRELD_TEST_THREADS")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && n >= 1 && n <= 64)
      return static_cast<unsigned>(n);
  }
  return 1;
}

/// What a task of type `awaitable<T>` gives back to its runner: T, or std::monostate for void.
template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

/// The runner every form below is made of. Runs `task` on `strand` (a strand of `io`, like
/// every task of the daemon; a test passes its own when its objects are bound to it), `io` run
/// by `threads` threads, until the task finishes or `limit` passes; then stops `io` and makes it
/// ready to run again, so that objects bound to it live on into the test's next run. Returns the
/// task's value; a time-out is a test failure and gives nullopt, an exception escaping the task
/// is rethrown.
template <class T>
std::optional<TaskValue<T>> run_task(
    boost::asio::io_context& io, unsigned threads,
    boost::asio::strand<boost::asio::io_context::executor_type> strand,
    boost::asio::awaitable<T> task, std::chrono::milliseconds limit) {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<std::exception_ptr> end;
  std::optional<TaskValue<T>> value;
  // A context that ran out of work (a test's own poll, say) stays stopped until restarted.
  io.restart();
  boost::asio::co_spawn(
      strand,
      [&value, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          value.emplace();
        } else {
          value.emplace(co_await std::move(task));
        }
      },
      [&](std::exception_ptr e) {
        std::lock_guard lock(mutex);
        end = e;
        finished.notify_all();
      });
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i)
    workers.emplace_back([&io] { io.run(); });
  std::optional<std::exception_ptr> outcome;
  {
    std::unique_lock lock(mutex);
    finished.wait_for(lock, limit, [&] { return end.has_value(); });
    outcome = end;
  }
  guard.reset();
  io.stop();
  for (auto& t : workers)
    t.join();
  io.restart();
  if (!outcome) {
    ADD_FAILURE() << "timed out";
    return std::nullopt;
  }
  if (*outcome)
    std::rethrow_exception(*outcome);
  return value;
}

/// `run_task` on a fresh strand of `io`.
template <class T>
std::optional<TaskValue<T>> run_task(boost::asio::io_context& io, unsigned threads,
                                     boost::asio::awaitable<T> task,
                                     std::chrono::milliseconds limit) {
  return run_task(io, threads, boost::asio::make_strand(io), std::move(task), limit);
}

/// `run_task` with `test_threads()` threads: one awaitable on a context the test keeps (its
/// streams and timers bound to it), e.g. `auto r = run(io, read_frame(stream));`.
template <class T>
std::optional<TaskValue<T>> run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return run_task(io, test_threads(), std::move(task), limit);
}

/// Runs `body(executor)` until it finishes or `limit` passes, on a fresh io_context run by
/// `threads` threads (see `run_task`).
template <class Body>
void run_on_threads(unsigned threads, Body body, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  run_task(io, threads, body(io.get_executor()), limit);
}

/// `run_on_threads` with `test_threads()` threads: the usual way to run a coroutine test.
template <class Body>
void run(Body body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  run_on_threads(test_threads(), std::move(body), limit);
}

/// `run_on_threads` with one thread, for a test whose subject is one particular interleaving
/// that only a single thread pins down.
template <class Body>
void run_on_one_thread(Body body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  run_on_threads(1, std::move(body), limit);
}

/// For tasks started apart on one context (`co_spawn(io, task, use_future)`, several at once,
/// the test stepping between them): runs `io` on the calling thread until `fut` is ready (other
/// work, such as a multiplexer's driver, may go on running); after `limit` the test fails and
/// the process aborts, since the work still pending refers to the test's locals.
template <typename T>
T get_bounded(boost::asio::io_context& io, std::future<T>& fut,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (fut.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_for(100ms) == 0 && io.stopped())
      io.restart();
  }
  if (fut.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish in time";
    std::abort();
  }
  return fut.get();
}

}  // namespace ostreld::testing
