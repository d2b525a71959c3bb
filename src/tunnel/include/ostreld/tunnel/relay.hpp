#pragma once
// Reaching the relay: URL check, WebSocket connection, session handshake, multiplexer.

#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ostreld/core/identity.hpp"
#include "ostreld/core/ids.hpp"
#include "ostreld/tunnel/error.hpp"
#include "ostreld/tunnel/handshake.hpp"
#include "ostreld/tunnel/mux.hpp"
#include "ostreld/tunnel/ws_bytes.hpp"
#include "ostreld/tunnel/ws_client.hpp"

namespace ostreld::tunnel {

/// An authenticated relay connection before the multiplexer takes it over.
struct RelaySession {
  WsBytes stream;
  Assigned assigned;
};

/// An authenticated relay connection with its multiplexer running.
struct RelayConnection {
  /// The client-side multiplexer; its driver task already runs and owns the connection.
  std::shared_ptr<Mux> mux;
  /// The ids the relay confirmed.
  Assigned assigned;
};

/// Checks `url` (`check_relay_url`), opens the WebSocket connection (TLS chained to `roots`),
/// and runs the session handshake claiming `daemon_id`. The connection and its whole data path
/// run on `connection`'s io_context (`WsBytes::open`). Connection failures are `Connect` with
/// the WebSocket client's text; handshake failures are returned unchanged. Bytes that followed
/// the last handshake frame in its message stay buffered in the stream. No time limit and no
/// retry; abandoning the coroutine closes the connection, and a cancelled attempt fails with
/// `Io` "Operation canceled" at whatever step it was (never as a `Connect` failure).
boost::asio::awaitable<std::expected<RelaySession, TunnelError>> open_relay_session(
    std::string_view url, const core::Identity& identity, const core::DaemonId& daemon_id,
    const TlsRoots& roots, boost::asio::any_io_executor connection);

/// `open_relay_session`, then the multiplexer in client mode over the stream. Production passes
/// `TlsRoots::builtin()`. Logs nothing; the caller reports the outcome.
boost::asio::awaitable<std::expected<RelayConnection, TunnelError>> connect_relay(
    std::string_view url, const core::Identity& identity, const core::DaemonId& daemon_id,
    const TlsRoots& roots, boost::asio::any_io_executor connection);

}  // namespace ostreld::tunnel
