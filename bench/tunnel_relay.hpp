#pragma once
// The relay's end of a benchmark tunnel: a Boost.Beast WebSocket server (binary messages, no
// compression), over plain TCP or over TLS, whose messages carry one byte stream, with our
// multiplexer in the server role over it. Beast is the relay driver: an implementation of the
// WebSocket protocol independent of the daemon's own client in tunnel/ws_bytes.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ostreld/core/ids.hpp"
#include "ostreld/tunnel/mux.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ostreld::bench {

/// The relay side's TLS: a throwaway CA and a server certificate it signed for 127.0.0.1 and
/// localhost, both made in memory for this run.
struct RelayTls {
  /// The CA certificate (PEM): the roots the daemon side trusts.
  std::string ca_pem;
  /// The server's context, with the certificate and its key.
  std::shared_ptr<boost::asio::ssl::context> server;
};

/// Makes the CA, the server key and certificate and the context. A failure prints the reason and
/// ends the program.
RelayTls make_relay_tls();

/// Accepts one TCP connection on `acceptor`, runs the TLS handshake as the server when `tls` is
/// set, the server side of the WebSocket opening handshake and the relay's side of the session
/// handshake (accepting `claimed`) on it, and returns a server-role `Mux` over its binary
/// messages. Every write of the multiplexer goes out as one unfragmented binary message; reads
/// take the messages' payloads in order, whatever their sizes. A failure prints the reason and
/// ends the program.
boost::asio::awaitable<std::shared_ptr<tunnel::Mux>> accept_relay_mux(
    boost::asio::ip::tcp::acceptor& acceptor, core::DaemonId claimed,
    const RelayTls* tls = nullptr);

}  // namespace ostreld::bench
