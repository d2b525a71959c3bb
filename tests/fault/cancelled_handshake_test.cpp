// A session handshake cancelled at the moment one of its writes completes: the cancellation
// reaches no operation (the write finishes anyway), so the handshake itself must notice it
// before its next step instead of reading from a relay that may never answer. The daemon's
// session runs with errors as values (no exception on cancellation), as here.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "ostreld/core/cancellation.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/core/ids.hpp"
#include "ostreld/testing/go_relay.hpp"
#include "ostreld/tunnel/handshake.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// A relay connection that takes every write at once, calls `on_write` with the number of each
// write as it takes it, and answers no read until the read is cancelled.
class SilentRelayStream {
 public:
  using executor_type = asio::any_io_executor;
  using ReadHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

  explicit SilentRelayStream(executor_type ex) : ex_(std::move(ex)) {}

  executor_type get_executor() const { return ex_; }

  std::function<void(int)> on_write;
  int writes() const { return writes_; }
  int reads() const { return reads_; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::size_t n) {
          ++writes_;
          if (on_write)
            on_write(writes_);
          auto ex = asio::get_associated_executor(handler, ex_);
          asio::post(ex, [handler = std::move(handler), n]() mutable {
            std::move(handler)(error_code{}, n);
          });
        },
        token, asio::buffer_size(buffers));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers&, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler) {
          ++reads_;
          auto slot = asio::get_associated_cancellation_slot(handler);
          // Swapped in: this Asio's move assignment of the type-erased handler recurses.
          ReadHandler(std::move(handler)).swap(pending_);
          if (slot.is_connected())
            slot.assign([this](asio::cancellation_type) { end_pending_read(); });
        },
        token);
  }

  // Completes a read still waiting with `operation_aborted`.
  void end_pending_read() {
    // The handler stays here until the post runs: a lambda holding it would have to copy it.
    asio::post(ex_, [this] {
      if (!pending_)
        return;
      ReadHandler handler;
      handler.swap(pending_);
      std::move(handler)(asio::error::operation_aborted, 0);
    });
  }

 private:
  executor_type ex_;
  int writes_ = 0;
  int reads_ = 0;
  ReadHandler pending_;
};

TEST(CancelledHandshake, EndsBeforeItsNextReadWhenCancelledAsTheHelloWriteCompletes) {
  asio::io_context io;
  SilentRelayStream stream(io.get_executor());
  asio::cancellation_signal cancel;
  // The hello is written as its length, then its body: cancel as the body is taken.
  stream.on_write = [&](int n) {
    if (n == 2)
      cancel.emit(asio::cancellation_type::terminal);
  };
  auto identity = ostreld::core::Identity::generate();
  ASSERT_TRUE(identity.has_value());
  auto daemon = ostreld::core::DaemonId::parse(ostreld::testing::TEST_DAEMON_ID);
  ASSERT_TRUE(daemon.has_value());

  std::optional<std::expected<ostreld::tunnel::Assigned, ostreld::tunnel::TunnelError>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ostreld::core::cancellation_as_value();
        result = co_await ostreld::tunnel::run_session_handshake(stream, *identity, *daemon);
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.run_for(2s);
  const bool ended = result.has_value();
  const int reads = stream.reads();
  // A handshake that went on reading waits for ever: let it go so that nothing leaks.
  stream.end_pending_read();
  io.restart();
  io.run_for(2s);

  EXPECT_TRUE(ended) << "the cancelled handshake went on waiting for the relay";
  EXPECT_EQ(reads, 0) << "the cancelled handshake started a read";
  EXPECT_EQ(stream.writes(), 2);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(
      result->error().to_string(),
      ostreld::tunnel::TunnelError(ostreld::tunnel::io_error_from(asio::error::operation_aborted))
          .to_string());
}

}  // namespace
