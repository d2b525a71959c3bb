#include "tunnel_relay.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace ostreld::bench {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "tunnel_bench: relay %s: %s\n", what, why.c_str());
  std::exit(1);
}

// A server-side Beast WebSocket as one ordered byte stream, the shape the multiplexer takes.
// Reads hand out message payloads piecewise (Beast's read_some stops at message ends and answers
// Pings on the way); each write is one whole binary message. One read and one write at a time,
// as Beast allows.
//
// The socket lives on a strand, and that strand is the executor the multiplexer builds its own
// strand on, so every step of the connection runs inside it. The multiplexer's handlers arrive
// type-erased, with an executor Beast cannot use; they are bound to the socket's strand, which
// keeps completions serialised with the multiplexer's work.
class BeastBytes {
 public:
  using Ws = websocket::stream<tcp::socket>;
  using executor_type = Ws::executor_type;

  explicit BeastBytes(std::unique_ptr<Ws> ws) : ws_(std::move(ws)) {}

  executor_type get_executor() { return ws_->get_executor(); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    ws_->async_read_some(buffers, bound(std::forward<Handler>(handler)));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    ws_->async_write(buffers, bound(std::forward<Handler>(handler)));
  }

  void close(boost::system::error_code& ec) { ws_->next_layer().close(ec); }

 private:
  template <class Handler>
  auto bound(Handler&& handler) {
    return asio::bind_executor(
        ws_->get_executor(),
        [h = std::forward<Handler>(handler)](boost::system::error_code ec, std::size_t n) mutable {
          std::move(h)(ec, n);
        });
  }

  std::unique_ptr<Ws> ws_;
};

}  // namespace

asio::awaitable<std::shared_ptr<tunnel::Mux>> accept_relay_mux(tcp::acceptor& acceptor) {
  // The connection's strand, type-erased in the socket's executor.
  auto [ec, socket] =
      co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), tok);
  if (ec)
    die("accept", ec.message());
  socket.set_option(tcp::no_delay(true));
  auto ws = std::make_unique<BeastBytes::Ws>(std::move(socket));
  ws->binary(true);
  // Whole messages as the multiplexer wrote them; permessage-deflate stays off (Beast's default).
  ws->auto_fragment(false);
  ws->read_message_max(64u << 20);
  auto [aec] = co_await ws->async_accept(tok);
  if (aec)
    die("websocket accept", aec.message());
  co_return std::make_shared<tunnel::Mux>(BeastBytes(std::move(ws)), tunnel::MuxMode::Server);
}

}  // namespace ostreld::bench
