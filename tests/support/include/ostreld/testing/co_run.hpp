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
/// `test_threads()` threads (the body itself on a strand, like every task of the daemon); a
/// time-out is a test failure, an exception escaping the body is rethrown.
template <class Body>
void run(Body body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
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
  for (unsigned i = 0, n = test_threads(); i < n; ++i)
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

}  // namespace ostreld::testing
