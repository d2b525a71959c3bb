#pragma once
// The relay's end of a benchmark tunnel: a Boost.Beast WebSocket server (binary messages, no
// compression) whose messages carry one byte stream, with our multiplexer in the server role
// over it. Beast is the relay driver: an implementation of the WebSocket protocol independent of
// the daemon's own client in tunnel/ws_bytes.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ostreld/core/ids.hpp"
#include "ostreld/tunnel/mux.hpp"

namespace ostreld::bench {

/// Accepts one TCP connection on `acceptor`, runs the server side of the WebSocket opening
/// handshake and the relay's side of the session handshake (accepting `claimed`) on it and
/// returns a server-role `Mux` over its binary messages. Every write of the
/// multiplexer goes out as one unfragmented binary message; reads take the messages' payloads in
/// order, whatever their sizes. A failure prints the reason and ends the program.
boost::asio::awaitable<std::shared_ptr<tunnel::Mux>> accept_relay_mux(
    boost::asio::ip::tcp::acceptor& acceptor, core::DaemonId claimed);

}  // namespace ostreld::bench
