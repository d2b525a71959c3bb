#pragma once
// Running a coroutine test body to completion on a private io_context, with a bounded wait.

#include <chrono>
#include <exception>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

/// Inside a coroutine test body: records a failure and leaves the coroutine when `cond` is false
/// (gtest's ASSERT_* cannot `co_return`).
#define OSTRELD_CO_ASSERT(cond)                  \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

namespace ostreld::testing {

/// Runs `body(executor)` on a fresh one-thread io_context until it finishes or `limit` passes;
/// a time-out is a test failure, an exception escaping the body is rethrown.
template <class Body>
void run(Body body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context io;
  std::optional<std::exception_ptr> end;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { end = e; });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!end && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(end.has_value()) << "timed out";
  if (*end)
    std::rethrow_exception(*end);
}

}  // namespace ostreld::testing
