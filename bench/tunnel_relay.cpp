#include "tunnel_relay.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <openssl/rand.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ostreld/tunnel/handshake.hpp"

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

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          ws_->async_read_some(b, bound(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          ws_->async_write(b, bound(std::move(handler)));
        },
        token, buffers);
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

asio::awaitable<std::shared_ptr<tunnel::Mux>> accept_relay_mux(tcp::acceptor& acceptor,
                                                               core::DaemonId claimed) {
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
  BeastBytes bytes(std::move(ws));
  // The relay's half of the session handshake, as production starts: the hello, a fresh
  // challenge, the signed response (its signature is the relay's business, not measured here)
  // and the accepted outcome for the id the daemon claimed.
  auto hello = co_await tunnel::read_handshake_frame(bytes);
  if (!hello)
    die("handshake hello", hello.error().to_string());
  std::array<std::uint8_t, 32> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    die("handshake", "no random nonce");
  std::string challenge = "{\"nonce\":[";
  for (std::size_t i = 0; i < nonce.size(); ++i)
    challenge += (i == 0 ? "" : ",") + std::to_string(nonce[i]);
  challenge += "]}";
  if (auto w = co_await tunnel::write_handshake_frame(bytes, challenge); !w)
    die("handshake challenge", w.error().to_string());
  auto response = co_await tunnel::read_handshake_frame(bytes);
  if (!response)
    die("handshake response", response.error().to_string());
  const std::string outcome = R"({"outcome":"accepted","detail":{"assigned":{"daemon_id":")" +
                              claimed.to_string() + R"(","org_id":"org-bench"}}})";
  if (auto w = co_await tunnel::write_handshake_frame(bytes, outcome); !w)
    die("handshake outcome", w.error().to_string());
  co_return std::make_shared<tunnel::Mux>(std::move(bytes), tunnel::MuxMode::Server);
}

}  // namespace ostreld::bench
