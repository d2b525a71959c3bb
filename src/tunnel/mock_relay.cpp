#include "ostreld/tunnel/mock_relay.hpp"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ostreld/core/async.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/tunnel/dev_handshake.hpp"
#include "ostreld/yamux/connection.hpp"

namespace ostreld::tunnel {
namespace {

// The multiplexer's transport over a pipe end that others may close too.
class SharedPipeTransport final : public yamux::Transport {
 public:
  explicit SharedPipeTransport(std::shared_ptr<core::DuplexStream> pipe) : pipe_(std::move(pipe)) {}
  boost::asio::any_io_executor get_executor() override { return pipe_->get_executor(); }
  void async_read_some(boost::asio::mutable_buffer buffer, Handler handler) override {
    pipe_->async_read_some(buffer, std::move(handler));
  }
  void async_write(std::span<const boost::asio::const_buffer> buffers, Handler handler) override {
    boost::asio::async_write(*pipe_, buffers, std::move(handler));
  }
  // Only half-closes: the pipe end is shared with other threads, and `DuplexStream::close`
  // may not run beside their calls. Each side's end of stream reaches the other driver, which
  // then ends and half-closes its own end in turn. The end itself closes when the last owner
  // lets go of it.
  void close() override { pipe_->shutdown_send(); }

 private:
  std::shared_ptr<core::DuplexStream> pipe_;
};

}  // namespace

std::shared_ptr<Mux> make_pipe_mux(std::shared_ptr<core::DuplexStream> pipe, MuxMode mode) {
  return std::make_shared<Mux>(std::make_unique<SharedPipeTransport>(std::move(pipe)), mode,
                               yamux::Config{});
}

void InProcessConnection::close() {
  // Both directions end; each multiplexer driver reads end of stream and stops.
  if (daemon_pipe)
    daemon_pipe->shutdown_send();
  if (relay_pipe)
    relay_pipe->shutdown_send();
}

boost::asio::awaitable<bool> InProcessConnection::close_and_wait(std::chrono::milliseconds bound) {
  using namespace boost::asio::experimental::awaitable_operators;
  close();
  auto both = [](core::TaskEnd<void> a, core::TaskEnd<void> b) -> boost::asio::awaitable<void> {
    co_await a.wait();
    co_await b.wait();
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
  (void)co_await (both(daemon_driver, relay_driver) ||
                  timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return daemon_driver.is_finished() && relay_driver.is_finished();
}

boost::asio::awaitable<std::expected<MockRelayConnection, TunnelError>> MockRelay::serve_connection(
    MockRelay relay, std::shared_ptr<core::DuplexStream> pipe) {
  // Messages are named, not temporaries: g++ 12 destroys temporaries of a co_await expression
  // twice.
  Handshake challenge{Handshake::Challenge{relay.nonce}};
  if (auto sent = co_await write_handshake(*pipe, challenge); !sent)
    co_return std::unexpected(std::move(sent.error()));

  auto answer = co_await read_handshake(*pipe);
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));
  auto* proof = std::get_if<Handshake::Proof>(&answer->message);
  if (proof == nullptr) {
    std::string reason = "expected proof, got " + answer->debug();
    (void)co_await send_rejected(*pipe, reason);
    co_return std::unexpected(TunnelError::auth(std::move(reason)));
  }
  auto verified =
      verify_dev_proof(relay.nonce, proof->pubkey, proof->signature, relay.expected_pubkey);
  if (!verified) {
    // The daemon learns the full text, prefix included, so both sides report the same cause.
    std::string reason = verified.error().to_string();
    (void)co_await send_rejected(*pipe, reason);
    co_return std::unexpected(std::move(verified.error()));
  }
  Handshake accepted{Handshake::Accepted{relay.daemon}};
  if (auto sent = co_await write_handshake(*pipe, accepted); !sent)
    co_return std::unexpected(std::move(sent.error()));

  auto mux = make_pipe_mux(std::move(pipe), MuxMode::Server);
  auto stream = co_await mux->accept_inbound();
  if (!stream)
    co_return std::unexpected(std::move(stream.error()));
  if (auto primed = co_await read_priming_byte(*stream); !primed)
    co_return std::unexpected(std::move(primed.error()));
  co_return MockRelayConnection{std::move(mux), std::move(*stream)};
}

boost::asio::awaitable<std::expected<InProcessConnection, TunnelError>> connect_in_process(
    MockRelay relay, const core::Identity& identity) {
  // The pipe and the two Muxes over it get strands of their own on the runtime, not strands
  // nested in the caller's.
  auto ex = core::runtime_executor(co_await boost::asio::this_coro::executor);
  auto [daemon_end, relay_end] = core::make_duplex_pipe(ex, DEV_PIPE_CAPACITY);
  InProcessConnection conn;
  conn.daemon_pipe = std::make_shared<core::DuplexStream>(std::move(daemon_end));
  conn.relay_pipe = std::make_shared<core::DuplexStream>(std::move(relay_end));
  auto relay_task = core::spawn(ex, MockRelay::serve_connection(std::move(relay), conn.relay_pipe));

  if (auto shaken = co_await dev_handshake_client(*conn.daemon_pipe, identity); !shaken)
    co_return std::unexpected(std::move(shaken.error()));
  auto mux = make_pipe_mux(conn.daemon_pipe, MuxMode::Client);
  conn.daemon_driver = mux->driver_end();
  auto control = co_await mux->open_stream();
  if (!control)
    co_return std::unexpected(std::move(control.error()));
  if (auto primed = co_await write_priming_byte(*control); !primed)
    co_return std::unexpected(std::move(primed.error()));

  auto joined = co_await relay_task.join();
  if (!joined)
    co_return std::unexpected(TunnelError::mux(
        std::string("server task panicked: ") +
        (joined.error() == core::JoinError::Aborted ? "task was cancelled" : "task panicked")));
  if (!*joined)
    co_return std::unexpected(std::move(joined->error()));
  conn.daemon_stream = std::move(*control);
  conn.relay_stream = std::move((*joined)->stream);
  conn.relay_driver = (*joined)->mux->driver_end();
  co_return std::move(conn);
}

}  // namespace ostreld::tunnel
