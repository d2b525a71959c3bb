/*
 * Awaits child processes on an Asio executor without blocking a thread. wait_exit first waits for
 * the kernel's exit descriptor to turn readable, then reaps with try_wait, polling on a timer
 * while the reap finds the child still running. collect_output runs four coroutines together:
 * feeding stdin, reading stdout and stderr to end of file, and waiting for the exit. Because all
 * four progress at once, a child blocked on a full output pipe keeps being drained. Errors are
 * then reported in a fixed order: stdin first, then the outputs, then the exit.
 */
#include "ostreld/platform/child_wait.hpp"

#include <array>
#include <chrono>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ostreld::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completions return their error code as a tuple element instead of throwing, so each step checks
// its own code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Used only where the kernel cannot hand out an exit descriptor.
constexpr auto EXIT_POLL_INTERVAL = std::chrono::milliseconds(5);

/// Reads `fd` until its end of file.
asio::awaitable<std::expected<std::string, std::error_code>> read_to_end(
    asio::posix::stream_descriptor& fd) {
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    auto [ec, n] = co_await fd.async_read_some(asio::buffer(buf), use_tuple);
    // Bytes are appended before the error is checked, so data delivered together with an error or
    // end of file is kept.
    out.append(buf.data(), n);
    if (ec == asio::error::eof)
      co_return out;
    if (ec)
      co_return std::unexpected(ec);
  }
}

}  // namespace

asio::awaitable<std::expected<ExitStatus, std::error_code>> wait_exit(int pid) {
  auto executor = co_await asio::this_coro::executor;
  auto exit_fd = open_exit_descriptor(pid);
  // When the descriptor cannot be opened (ENOSYS or any other error), the error is dropped and the
  // loop below polls instead.
  if (exit_fd) {
    asio::posix::stream_descriptor exit_desc(executor, exit_fd->release());
    auto [ec] = co_await exit_desc.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    if (ec)
      co_return std::unexpected(ec);
  }
  // After the exit descriptor turned readable, the first try_wait can reap at once; the timer
  // matters mainly for the polling fallback.
  asio::steady_timer poll(executor);
  for (;;) {
    auto r = try_wait(pid);
    if (!r)
      co_return std::unexpected(r.error());
    // r holds optional<ExitStatus>: a value means the child was reaped, nullopt that it is still
    // running.
    if (r->has_value())
      co_return **r;
    poll.expires_after(EXIT_POLL_INTERVAL);
    auto [ec] = co_await poll.async_wait(use_tuple);
    if (ec)
      co_return std::unexpected(ec);
  }
}

asio::awaitable<std::expected<ChildOutput, CollectError>> collect_output(
    SpawnedChild& child, std::optional<std::string_view> input) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, child.stdout_fd.release());
  asio::posix::stream_descriptor err(executor, child.stderr_fd.release());
  std::optional<asio::posix::stream_descriptor> in;
  if (input)
    in.emplace(executor, child.stdin_fd.release());
  const int pid = child.pid;

  // The lambdas capture locals by reference, which holds up because this frame awaits all four
  // coroutines before its locals go away.
  auto feed = [&]() -> asio::awaitable<std::error_code> {
    if (!in)
      co_return std::error_code{};
    auto [ec, n] = co_await asio::async_write(*in, asio::buffer(*input), use_tuple);
    (void)n;
    boost::system::error_code ignored;
    // Closing stdin right after the write gives the child end of file on its input, so a child
    // that reads until end can go on and exit.
    in->close(ignored);
    // operation_aborted comes from cancellation, where the child is left for its owner, so it is
    // not killed here.
    if (ec && ec != asio::error::operation_aborted) {
      // The input cannot be delivered: the child is ended, so the outputs reach their end and
      // the exit wait completes instead of waiting on a child that may never exit.
      (void)kill_process(pid);
      out.cancel(ignored);
      err.cancel(ignored);
    }
    co_return ec;
  };
  auto exited = [&]() -> asio::awaitable<std::expected<ExitStatus, std::error_code>> {
    auto status = co_await wait_exit(pid);
    // pid -1 tells the owner the child is already reaped and must not be killed or waited for
    // again.
    if (status)
      child.pid = -1;
    co_return status;
  };
  auto [fed, got_out, got_err, status] =
      co_await (feed() && read_to_end(out) && read_to_end(err) && exited());
  if (fed)
    co_return std::unexpected(CollectError{CollectError::Stage::WriteStdin, fed});
  // Both output results are checked in order, stdout before stderr, so a stdout error is the one
  // reported when both failed.
  for (const auto* r : {&got_out, &got_err}) {
    if (!*r)
      co_return std::unexpected(CollectError{CollectError::Stage::Collect, r->error()});
  }
  if (!status)
    co_return std::unexpected(CollectError{CollectError::Stage::Collect, status.error()});
  co_return ChildOutput{*status, std::move(*got_out), std::move(*got_err)};
}

}  // namespace ostreld::platform
