#include "ostreld/tunnel/ws_client.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <boost/beast/http/status.hpp>

#include "ostreld/core/assert.hpp"
#include "ostreld/core/encoding.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/tunnel/relay_url.hpp"

namespace ostreld::tunnel {
namespace {

// Bytes a URI may not hold anywhere: controls, blanks, non-ASCII and the unsafe marks.
bool is_uri_byte(unsigned char c) {
  // Byte 0 is rejected here, before strchr; otherwise strchr would match the string's terminating
  // NUL for it.
  if (c <= 0x20 || c >= 0x7f)
    return false;
  return std::strchr("\"<>\\^`{|}", c) == nullptr;
}

WsError format_error(std::string detail) {
  return WsError(WsError::Family::HttpFormat, std::move(detail));
}

WsError protocol_error(std::string detail) {
  return WsError(WsError::Family::Protocol, std::move(detail));
}

}  // namespace

// The switch has no default, so a family value outside these cases leaves the prefix empty and
// only the detail is printed.
std::string WsError::to_string() const {
  std::string_view prefix;
  switch (family_) {
    case Family::Io:
      prefix = "IO error: ";
      break;
    case Family::Tls:
      prefix = "TLS error: ";
      break;
    case Family::Url:
      prefix = "URL error: ";
      break;
    case Family::Http:
      prefix = "HTTP error: ";
      break;
    case Family::HttpFormat:
      prefix = "HTTP format error: ";
      break;
    case Family::Protocol:
      prefix = "WebSocket protocol error: ";
      break;
    case Family::Capacity:
      prefix = "Space limit exceeded: ";
      break;
  }
  return fmt::format("{}{}", prefix, detail_);
}

// Every byte is checked before any splitting, so a space or a non-ASCII byte anywhere fails as a
// format error, even inside the fragment.
std::expected<WsUrl, WsError> parse_ws_url(std::string_view url) {
  for (unsigned char c : url) {
    if (!is_uri_byte(c))
      return std::unexpected(format_error("invalid uri character"));
  }
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected(format_error("invalid format"));
  }
  std::string_view scheme = url.substr(0, colon);
  WsUrl out;
  if (scheme == "ws") {
    out.secure = false;
  } else if (scheme == "wss") {
    out.secure = true;
  } else {
    return std::unexpected(WsError(WsError::Family::Url, "URL scheme not supported"));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) {
    return std::unexpected(WsError(WsError::Family::Url, "No host name in the URL"));
  }
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.empty()) {
    return std::unexpected(WsError(WsError::Family::Url, "No host name in the URL"));
  }
  std::string_view host_port = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
  }
  std::string_view header = authority;
  if (std::size_t at = authority.find('@'); at != std::string_view::npos) {
    header = authority.substr(at + 1);
  }
  auto empty_host = [] {
    return std::unexpected(WsError(WsError::Family::Url, "URL contains empty host name"));
  };
  if (host_port.empty())
    return empty_host();
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // A bracketed host must be a valid IPv6 literal and is stored without brackets; "[::1]:9000"
  // gives host "::1" and port text "9000".
  if (host_port.front() == '[') {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(format_error("invalid authority"));
    host = host_port.substr(1, close - 1);
    if (!parse_ipv6(host))
      return std::unexpected(format_error("invalid authority"));
    std::string_view tail = host_port.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':')
        return std::unexpected(format_error("invalid authority"));
      has_port = true;
      port_text = tail.substr(1);
    }
  } else {
    // An unbracketed host splits at its first colon, so "a:b:c" leaves port text "b:c", which
    // fails the digit check below.
    std::size_t c = host_port.find(':');
    host = host_port.substr(0, c);
    if (c != std::string_view::npos) {
      has_port = true;
      port_text = host_port.substr(c + 1);
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return std::unexpected(format_error("invalid authority"));
    }
  }
  if (host.empty())
    return empty_host();
  out.port = out.secure ? 443 : 80;
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9')
        return std::unexpected(format_error("invalid port"));
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit stops the value before it can overflow; "70000" fails on its
      // fifth digit, because 7000 becomes 70000.
      if (value > 65535)
        return std::unexpected(format_error("invalid port"));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  out.host_header = std::string(header);
  // The fragment is never sent. A target that starts with a query gets a leading slash ("?a=1"
  // becomes "/?a=1"), and an empty target becomes "/".
  std::string_view target = after.substr(0, after.find('#'));
  if (target.empty()) {
    out.target = "/";
  } else if (target.front() == '?') {
    out.target = fmt::format("/{}", target);
  } else {
    out.target = std::string(target);
  }
  return out;
}

// IP literals pass at once. Otherwise one trailing dot is dropped, and the name must be at most
// 253 bytes, in labels of 1 to 63 letters, digits, '-' or '_' that neither start nor end with '-'.
bool is_valid_server_name(std::string_view host) {
  if (parse_ipv4(host) || parse_ipv6(host))
    return true;
  if (host.ends_with('.'))
    host.remove_suffix(1);
  if (host.empty() || host.size() > 253)
    return false;
  std::string_view last_label;
  while (true) {
    std::size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63)
      return false;
    if (label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok)
        return false;
    }
    last_label = label;
    if (dot == std::string_view::npos)
      break;
    host.remove_prefix(dot + 1);
  }
  // An all-numeric last label would read as a malformed address, not a name.
  for (char c : last_label) {
    if (c < '0' || c > '9')
      return true;
  }
  return false;
}

// Appends the fixed handshake GUID to the key, takes the SHA-1 digest and base64-encodes it. This
// is the value a conforming server puts in Sec-WebSocket-Accept.
std::string websocket_accept(std::string_view key) {
  static constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input = fmt::format("{}{}", key, GUID);
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return core::base64_encode(digest);
}

std::string new_websocket_key() {
  std::array<std::uint8_t, 16> bytes{};
  // A failed random source ends the process rather than sending a predictable key.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    core::fatal("the random source failed while making a WebSocket key");
  return core::base64_encode(bytes);
}

// The checks run in a fixed order, so the first failing one decides the error: status, HTTP
// version, Upgrade, Connection, the accept value, then any extension or subprotocol. Header names
// are looked up in lower case, so the map must be filled with lower-cased names.
std::expected<void, WsError> check_upgrade_response(const UpgradeResponse& response,
                                                    std::string_view key) {
  if (response.status != 101) {
    // A non-101 status is reported with its standard reason phrase; a code Beast does not know
    // gets a readable placeholder instead.
    std::string_view reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(response.status));
    if (reason == "<unknown-status>")
      reason = "<unknown status code>";
    return std::unexpected(
        WsError(WsError::Family::Http, fmt::format("{} {}", response.status, reason)));
  }
  // Beast encodes the version as major times ten plus minor, so HTTP/1.0 is 10 and is refused.
  if (response.version < 11) {
    return std::unexpected(protocol_error("HTTP version must be 1.1 or higher"));
  }
  // Only the first field of a name is looked at; the map may hold repeated fields.
  auto single = [&](const char* name) -> const std::string* {
    auto it = response.headers.find(name);
    return it == response.headers.end() ? nullptr : &it->second;
  };
  const std::string* upgrade = single("upgrade");
  if (upgrade == nullptr || !core::ascii_iequals(core::trim_ows(*upgrade), "websocket")) {
    return std::unexpected(protocol_error("No \"Upgrade: websocket\" in server reply"));
  }
  bool connection_upgrade = false;
  // Connection may arrive as several fields, each a comma list. "keep-alive, Upgrade" matches on
  // its second item, compared case-insensitively after trimming blanks.
  auto [first, last] = response.headers.equal_range("connection");
  for (auto it = first; it != last && !connection_upgrade; ++it) {
    std::string_view value = it->second;
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      if (core::ascii_iequals(core::trim_ows(value.substr(0, comma)), "upgrade"))
        connection_upgrade = true;
      if (comma == std::string_view::npos)
        break;
      value.remove_prefix(comma + 1);
    }
  }
  if (!connection_upgrade) {
    return std::unexpected(protocol_error("No \"Connection: upgrade\" in server reply"));
  }
  const std::string* accept = single("sec-websocket-accept");
  if (accept == nullptr) {
    return std::unexpected(protocol_error("Missing \"Sec-WebSocket-Accept\" header"));
  }
  // The reply must carry exactly the value derived from this request's key; surrounding blanks are
  // ignored.
  if (core::trim_ows(*accept) != websocket_accept(key)) {
    return std::unexpected(protocol_error("Key mismatched in \"Sec-WebSocket-Accept\" header"));
  }
  // The request offers no extension or subprotocol, so any of these headers is refused.
  if (response.headers.contains("sec-websocket-extensions")) {
    return std::unexpected(protocol_error("Server sent an extension that was not requested"));
  }
  if (response.headers.contains("sec-websocket-protocol")) {
    return std::unexpected(protocol_error("Server sent a subprotocol but none was requested"));
  }
  return {};
}

}  // namespace ostreld::tunnel
