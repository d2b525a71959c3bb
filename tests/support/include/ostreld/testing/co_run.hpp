#pragma once
// Running a coroutine test body to completion on a private io_context, with a bounded wait.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

/// Runs `body(executor)` until it finishes or `limit` passes, on a fresh io_context run by
/// `threads` threads (the body itself on a strand, like every task of the daemon); a time-out is
/// a test failure, an exception escaping the body is rethrown.
template <class Body>
void run_on_threads(unsigned threads, Body body, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<std::exception_ptr> end;
  boost::asio::co_spawn(boost::asio::make_strand(io), body(io.get_executor()),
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
  ASSERT_TRUE(outcome.has_value()) << "timed out";
  if (*outcome)
    std::rethrow_exception(*outcome);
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

}  // namespace ostreld::testing
