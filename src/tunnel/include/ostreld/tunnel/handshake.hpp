#pragma once
// The session handshake with the relay: the daemon announces its id and public key, signs the
// relay's nonce, and takes the relay's verdict. Each message is one JSON record in a frame of
// a 4-byte big-endian length and the body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ostreld/core/identity.hpp"
#include "ostreld/core/ids.hpp"
#include "ostreld/json/reader.hpp"
#include "ostreld/tunnel/error.hpp"
#include "ostreld/tunnel/length_prefixed.hpp"

namespace ostreld::tunnel {

/// The signature-context prefix of the session handshake: 27 printable ASCII characters and a
/// zero byte. A protocol constant shared with the relay.
inline constexpr std::array<std::uint8_t, 28> SESSION_SIGNATURE_PREFIX = {
    'o', 's', 't', 'r', 'e', 'l', 'd', '-', 'r', 'e', 'l', 'a', 'y', '-',
    's', 'e', 's', 's', 'i', 'o', 'n', '-', 'a', 'u', 't', 'h', '1', 0};

/// Daemon to relay: the claimed id and the public key.
struct HandshakeHello {
  core::DaemonId daemon_id;
  std::array<std::uint8_t, 32> pubkey_bytes{};

  /// Compact JSON: {"daemon_id":"<36 chars>","pubkey_bytes":[b0,...,b31]}.
  std::string to_json() const;
};

/// Relay to daemon: the 32-byte nonce to sign.
struct HandshakeChallenge {
  std::array<std::uint8_t, 32> nonce{};

  /// The whole body must be this record (object or array form); unknown keys are skipped.
  static json::Result<HandshakeChallenge> from_json(std::span<const std::uint8_t> body);
};

/// Daemon to relay: the Ed25519 signature of the session challenge message.
struct HandshakeResponse {
  std::array<std::uint8_t, 64> signature_bytes{};

  /// Compact JSON: {"signature_bytes":[b0,...,b63]}.
  std::string to_json() const;
};

/// The ids the relay confirms.
struct Assigned {
  core::DaemonId daemon_id;
  core::OrgId org_id;
};

/// The relay's verdict: {"outcome":"accepted","detail":{"assigned":{...}}} or
/// {"outcome":"rejected","detail":{"reason":"..."}}, the keys in either order, or the array
/// form ["accepted", {...}].
struct HandshakeOutcome {
  struct Accepted {
    Assigned assigned;
  };
  struct Rejected {
    std::string reason;
  };
  std::variant<Accepted, Rejected> value;

  /// Reads a whole body; only white space may follow the record. Errors are the strict
  /// reader's, with their position.
  static json::Result<HandshakeOutcome> from_json(std::span<const std::uint8_t> body);
};

/// The 76 bytes the daemon signs: the prefix, the claimed id's 16 bytes (in the order of its
/// text form), the nonce.
std::array<std::uint8_t, 76> session_challenge_message(const core::DaemonId& claimed,
                                                       std::span<const std::uint8_t, 32> nonce);

/// Returns `assigned` when its daemon id is the claimed one; otherwise `Auth` "relay assigned
/// a different daemon id: claimed {}, got {}". The organisation is not compared.
std::expected<Assigned, TunnelError> check_assigned_daemon(const core::DaemonId& claimed,
                                                           Assigned assigned);

/// How the first reply after the hello reads: the challenge, or the failure it means
/// (`Rejected` with the reason, or `Proto`).
std::expected<HandshakeChallenge, TunnelError> interpret_first_reply(
    std::span<const std::uint8_t> body);

/// How the second reply reads: the checked assignment, or the failure.
std::expected<Assigned, TunnelError> interpret_second_reply(const core::DaemonId& claimed,
                                                            std::span<const std::uint8_t> body);

/// Writes `body` as one frame: the 4 length bytes as one write, the body as another, then a
/// flush when the stream has one. Fails with `Proto` "handshake frame exceeds cap" (over 65536
/// bytes) or "handshake frame too large" (2^32 bytes or more) before writing anything, or `Io`
/// with the stream's error ("write zero" for a write that takes nothing).
template <class Stream>
boost::asio::awaitable<std::expected<void, TunnelError>> write_handshake_frame(
    Stream& stream, std::string_view body) {
  co_return co_await write_length_prefixed(
      stream,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                    body.size()),
      HANDSHAKE_FRAME_LIMITS, PrefixWrite::Separate, OnCancel::StopsBeforeEachStep);
}

/// Reads one frame and returns its body. Fails with `Io` "early eof" when the stream ends
/// inside the frame (its length included), `Proto` "handshake frame exceeds cap" for a length
/// over 65536 (nothing more is read), or `Io` with the stream's error.
template <class Stream>
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, TunnelError>> read_handshake_frame(
    Stream& stream) {
  auto body =
      co_await read_length_prefixed(stream, HANDSHAKE_FRAME_LIMITS, OnCancel::StopsBeforeEachStep);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  if (!*body)
    co_return std::unexpected(TunnelError(core::IoError::early_eof()));
  co_return std::move(**body);
}

/// The whole handshake over `stream`: hello, challenge, signed response, outcome. Returns the
/// relay's assignment (its daemon id checked against `claimed`) or the first failure. Reads
/// nothing after the outcome frame: what follows belongs to the multiplexer. No time limit.
template <class Stream>
boost::asio::awaitable<std::expected<Assigned, TunnelError>> run_session_handshake(
    Stream& stream, const core::Identity& identity, const core::DaemonId& claimed) {
  HandshakeHello hello{claimed, {}};
  const auto& key = identity.public_key();
  std::copy(key.begin(), key.end(), hello.pubkey_bytes.begin());
  if (auto w = co_await write_handshake_frame(stream, hello.to_json()); !w) {
    co_return std::unexpected(std::move(w.error()));
  }
  auto first = co_await read_handshake_frame(stream);
  if (!first)
    co_return std::unexpected(std::move(first.error()));
  auto challenge = interpret_first_reply(*first);
  if (!challenge)
    co_return std::unexpected(std::move(challenge.error()));

  const auto message = session_challenge_message(claimed, challenge->nonce);
  const auto signature = identity.sign(message);
  HandshakeResponse response;
  std::copy(signature.begin(), signature.end(), response.signature_bytes.begin());
  if (auto w = co_await write_handshake_frame(stream, response.to_json()); !w) {
    co_return std::unexpected(std::move(w.error()));
  }
  auto second = co_await read_handshake_frame(stream);
  if (!second)
    co_return std::unexpected(std::move(second.error()));
  co_return interpret_second_reply(claimed, *second);
}

}  // namespace ostreld::tunnel
