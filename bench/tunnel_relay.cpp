#include "tunnel_relay.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <openssl/rand.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ostreld/testing/test_tls.hpp"
#include "ostreld/tunnel/handshake.hpp"

namespace ostreld::bench {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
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
template <class Ws>
class BeastBytes {
 public:
  using executor_type = typename Ws::executor_type;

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

  void close(boost::system::error_code& ec) { boost::beast::get_lowest_layer(*ws_).close(ec); }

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

// The relay's half of the session handshake, as production starts: the hello, a fresh
// challenge, the signed response (its signature is the relay's business, not measured here)
// and the accepted outcome for the id the daemon claimed. Then the multiplexer.
template <class Ws>
asio::awaitable<std::shared_ptr<tunnel::Mux>> serve_relay(std::unique_ptr<Ws> ws,
                                                          core::DaemonId claimed) {
  ws->binary(true);
  // Whole messages as the multiplexer wrote them; permessage-deflate stays off (Beast's default).
  ws->auto_fragment(false);
  ws->read_message_max(64u << 20);
  auto [aec] = co_await ws->async_accept(tok);
  if (aec)
    die("websocket accept", aec.message());
  BeastBytes<Ws> bytes(std::move(ws));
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

}  // namespace

RelayTls make_relay_tls() {
  const testing::TestTls made = testing::make_test_tls();
  auto server = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  server->use_certificate(asio::buffer(made.cert_pem), ssl::context::pem, ec);
  if (!ec)
    server->use_private_key(asio::buffer(made.key_pem), ssl::context::pem, ec);
  if (ec)
    die("tls", "server certificate not taken: " + ec.message());
  return RelayTls{made.ca_pem, std::move(server)};
}

asio::awaitable<std::shared_ptr<tunnel::Mux>> accept_relay_mux(tcp::acceptor& acceptor,
                                                               core::DaemonId claimed,
                                                               const RelayTls* tls) {
  // The connection's strand, type-erased in the socket's executor.
  auto [ec, socket] =
      co_await acceptor.async_accept(core::make_strand(acceptor.get_executor()), tok);
  if (ec)
    die("accept", ec.message());
  socket.set_option(tcp::no_delay(true));
  if (tls == nullptr)
    co_return co_await serve_relay(
        std::make_unique<websocket::stream<tcp::socket>>(std::move(socket)), claimed);
  using Tls = websocket::stream<ssl::stream<tcp::socket>>;
  auto ws = std::make_unique<Tls>(std::move(socket), *tls->server);
  auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, tok);
  if (hec)
    die("tls handshake", hec.message());
  co_return co_await serve_relay(std::move(ws), claimed);
}

}  // namespace ostreld::bench
