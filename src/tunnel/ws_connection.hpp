#pragma once
// The connection under the WebSocket framing: a TCP socket with TLS over it for wss://, or an
// in-memory byte stream whose opening handshake is done. And its set-up: resolve, connect, TLS,
// the opening handshake.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "ostreld/tunnel/ws_client.hpp"
#include "ws_tls.hpp"

namespace ostreld::yamux {
class Transport;
}  // namespace ostreld::yamux

namespace ostreld::tunnel {

/// Whether `ec` is the end of the connection: its end, or its end without TLS's close_notify.
bool is_end_of_connection(const boost::system::error_code& ec);

/// One connection's bytes, all of whose operations run on the connection's strand. One read and
/// one write may run at once. Reading TLS can make TLS output of its own (a key update's
/// answer); whoever hands output to the socket first sends all there is, and the other waits for
/// that to finish (`flush_tls`).
class WsConnection {
 public:
  using Tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  /// A TCP socket on `strand`, not yet connected.
  explicit WsConnection(const boost::asio::any_io_executor& strand);
  /// `stream`, whose opening handshake is done, in the socket's place.
  WsConnection(const boost::asio::any_io_executor& strand,
               std::unique_ptr<yamux::Transport> stream);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  /// Reads at least one byte (a count of 0 is the end of an in-memory stream).
  boost::asio::awaitable<std::tuple<error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer b);
  /// Writes all of `b` (over TLS: sealed, and handed to the socket a piece at a time).
  boost::asio::awaitable<std::tuple<error_code, std::size_t>> write(boost::asio::const_buffer b);
  /// Runs the TLS handshake.
  boost::asio::awaitable<error_code> handshake_tls();
  /// Hands every sealed TLS byte to the socket; waits for a flush under way first.
  boost::asio::awaitable<error_code> flush_tls();
  bool flushing_tls() const { return flushing_; }

  /// Seals `data` (over TLS) and hands it to the socket without waiting (the socket is in
  /// non-blocking mode) while no TLS flush runs: how much of `data` was taken, and whether all
  /// of it is, with every sealed byte gone to the socket. A piece OpenSSL began sealing is
  /// taken; what is left is for `write`. False at once for an in-memory stream.
  std::pair<std::size_t, bool> write_now(std::span<const std::uint8_t> data);

  /// Closes the socket or the stream; operations still running end with an error.
  void close();

  Tcp::socket tcp;
  std::optional<boost::asio::ssl::context> tls_context;
  std::optional<TlsLayer> tls;
  std::unique_ptr<yamux::Transport> stream;

 private:
  boost::asio::awaitable<error_code> fill_tls();
  bool send_sealed_now();

  boost::asio::const_buffer stream_piece_;
  bool flushing_ = false;
  // Waits for the TLS flush of the moment; cancelled when it is done.
  boost::asio::steady_timer flushed_;
};

/// An opened connection and the bytes that followed the upgrade response.
struct OpenedConnection {
  std::unique_ptr<WsConnection> connection;
  std::vector<std::uint8_t> leftover;
};

/// Opens the WebSocket connection to `url` as `WsBytes::open` says, its socket on `strand`.
boost::asio::awaitable<std::expected<OpenedConnection, WsError>> open_connection(
    std::string_view url, const TlsRoots& roots, const boost::asio::any_io_executor& strand);

}  // namespace ostreld::tunnel
