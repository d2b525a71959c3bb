/*
 * Opens a relay connection: the URL is checked, a WebSocket byte stream is opened on the given
 * executor, and the session handshake runs over it. open_relay_session returns the stream with the
 * handshake's assigned value, and connect_relay wraps that stream in a client-mode multiplexer.
 * Every failure returns early as a TunnelError.
 */
#include "ostreld/tunnel/relay.hpp"

#include <cerrno>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "ostreld/core/async.hpp"
#include "ostreld/tunnel/relay_url.hpp"

namespace ostreld::tunnel {

boost::asio::awaitable<std::expected<RelaySession, TunnelError>> open_relay_session(
    std::string_view url_view, const core::Identity& identity, const core::DaemonId& daemon_id,
    const TlsRoots& roots, boost::asio::any_io_executor connection) {
  const std::string url(url_view);
  if (auto checked = check_relay_url(url); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto opened = co_await WsBytes::open(url, roots, std::move(connection));
  if (!opened) {
    // Given up by the caller (a lost race, a stopping daemon): that is no failure to connect.
    if (core::cancelled(co_await boost::asio::this_coro::cancellation_state))
      co_return std::unexpected(TunnelError(core::IoError::from_errno(ECANCELED)));
    // Any other open failure becomes a connect error carrying the stream error's text.
    co_return std::unexpected(TunnelError::connect(opened.error().to_string()));
  }
  WsBytes stream = std::move(*opened);
  // The handshake's result travels with the stream into the returned session.
  auto assigned = co_await run_session_handshake(stream, identity, daemon_id);
  if (!assigned)
    co_return std::unexpected(std::move(assigned.error()));
  co_return RelaySession{std::move(stream), std::move(*assigned)};
}

boost::asio::awaitable<std::expected<RelayConnection, TunnelError>> connect_relay(
    std::string_view url, const core::Identity& identity, const core::DaemonId& daemon_id,
    const TlsRoots& roots, boost::asio::any_io_executor connection) {
  auto session =
      co_await open_relay_session(url, identity, daemon_id, roots, std::move(connection));
  if (!session)
    co_return std::unexpected(std::move(session.error()));
  // The multiplexer's first reads are whatever the handshake left in the current message.
  auto mux = std::make_shared<Mux>(std::move(session->stream), MuxMode::Client);
  co_return RelayConnection{std::move(mux), std::move(session->assigned)};
}

}  // namespace ostreld::tunnel
