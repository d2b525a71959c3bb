#pragma once
// The rules a relay URL must pass before any connection is opened.

#include <expected>
#include <string_view>

#include "ostreld/tunnel/error.hpp"

namespace ostreld::tunnel {

/// Accepts every "wss://" URL (TLS checks the host later) and "ws://" URLs whose host is a
/// loopback host: "localhost" in any ASCII case, a dotted-decimal IPv4 address in 127.0.0.0/8,
/// or an IPv6 address whose value is ::1. The scheme comparison is byte-exact. Fails with
/// `Connect`: "relay url must be ws(s)://, got {url}", "relay url has no host: {url}" or
/// "refusing plaintext ws:// to non-loopback relay {host}: ...". Nothing is decoded or trimmed.
std::expected<void, TunnelError> check_relay_url(std::string_view url);

/// True when `text` as a whole is a dotted-decimal IPv4 address (four numbers 0-255, no leading
/// zeros); fills `out` with its four bytes when given.
bool parse_ipv4(std::string_view text, unsigned char* out = nullptr);

/// True when `text` as a whole is an IPv6 address in standard text form (eight groups of one to
/// four hex digits, one "::" compression standing for at least one group, an optional dotted
/// IPv4 tail; no zone); fills `out` with its 16 bytes when given.
bool parse_ipv6(std::string_view text, unsigned char* out = nullptr);

}  // namespace ostreld::tunnel
