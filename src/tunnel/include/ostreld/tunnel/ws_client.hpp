#pragma once
// The WebSocket client's pieces that need no network: the roots it takes, the connection
// error, the URL reading and the checks of the opening handshake.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "ostreld/core/tls_roots.hpp"

namespace ostreld::tunnel {

/// The roots a wss:// connection may chain to (core's set, shared with the HTTP client).
using core::TlsRoots;

/// Why a WebSocket connection could not be opened. The display text starts with the failure's
/// family: "IO error: ", "TLS error: ", "URL error: ", "HTTP error: ", "HTTP format error: ",
/// "WebSocket protocol error: " or "Space limit exceeded: ".
class WsError {
 public:
  enum class Family : std::uint8_t { Io, Tls, Url, Http, HttpFormat, Protocol, Capacity };

  WsError(Family family, std::string detail) : family_(family), detail_(std::move(detail)) {}

  Family family() const { return family_; }
  const std::string& detail() const { return detail_; }
  /// The family's prefix followed by the detail.
  std::string to_string() const;

 private:
  Family family_;
  std::string detail_;
};

/// What the client takes from a relay URL.
struct WsUrl {
  bool secure = false;
  /// The host to resolve and to verify: a DNS name, or an IP literal without brackets.
  std::string host;
  std::uint16_t port = 0;
  /// The "Host" header: the authority after its first '@', port included when given.
  std::string host_header;
  /// The request target: path and query, "/" when the URL has no path.
  std::string target;
};

/// Reads an absolute "ws://" or "wss://" URL. Fails with "HTTP format error: ..." for text that
/// is no URI, "URL error: No host name in the URL", "URL error: URL contains empty host name"
/// or "URL error: URL scheme not supported".
std::expected<WsUrl, WsError> parse_ws_url(std::string_view url);

/// True when `host` may be given to TLS as a server name: an IP literal or a DNS name.
bool is_valid_server_name(std::string_view host);

/// The "Sec-WebSocket-Accept" value for a key (base64 of SHA-1 over key and the RFC's GUID).
std::string websocket_accept(std::string_view key);

/// A fresh "Sec-WebSocket-Key": 16 random bytes in base64.
std::string new_websocket_key();

/// The opening-handshake response as the client saw it (header names lower case).
struct UpgradeResponse {
  unsigned status = 0;
  /// 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version = 11;
  std::multimap<std::string, std::string> headers;
};

/// Checks a response against the request's key as RFC 6455 section 4.1 requires: status 101,
/// "Upgrade: websocket", a "Connection" holding "upgrade", the accept value, no extension and
/// no subprotocol (none were asked for). Fails with "HTTP error: {status}" or "WebSocket
/// protocol error: ...".
std::expected<void, WsError> check_upgrade_response(const UpgradeResponse& response,
                                                    std::string_view key);

}  // namespace ostreld::tunnel
