#pragma once
// The dev handshake between the daemon and the in-process relay: the `Handshake` record, its
// length-prefixed frames (on any Asio byte stream; the dev path uses the in-memory pipe), the
// signed challenge and the priming byte of the control stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ostreld/core/ids.hpp"
#include "ostreld/tunnel/error.hpp"
#include "ostreld/tunnel/length_prefixed.hpp"

namespace ostreld::core {
class Identity;
}  // namespace ostreld::core

namespace ostreld::yamux {
class Stream;
}  // namespace ostreld::yamux

namespace ostreld::tunnel {

/// The 30 bytes signed in front of the relay's nonce: 29 printable ASCII characters and a
/// zero byte. Differs from the session handshake's prefix, so a signature made for one
/// handshake is never valid in the other.
inline constexpr std::string_view DEV_CHALLENGE_PREFIX{"ostreld-dev-relay-challenge/1\0", 30};

/// Shortest challenge nonce the daemon side accepts.
inline constexpr std::size_t MIN_DEV_NONCE_LEN = 32;

/// The byte the daemon writes first on its control stream on the dev path.
inline constexpr std::uint8_t PRIMING_BYTE = 0xA5;

/// The dev handshake message, tagged on the wire by "t".
struct Handshake {
  struct Challenge {
    std::vector<std::uint8_t> nonce;
    friend bool operator==(const Challenge&, const Challenge&) = default;
  };
  struct Proof {
    std::vector<std::uint8_t> pubkey;
    std::vector<std::uint8_t> signature;
    friend bool operator==(const Proof&, const Proof&) = default;
  };
  struct Accepted {
    core::DaemonId daemon;
    friend bool operator==(const Accepted&, const Accepted&) = default;
  };
  struct Rejected {
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };

  std::variant<Challenge, Proof, Accepted, Rejected> message;

  /// Compact JSON, "t" first, then the kind's keys in declaration order; byte strings as arrays
  /// of decimal numbers.
  std::string to_json() const;

  /// Reads one JSON value (white space around it allowed): an object with "t" and the kind's
  /// keys in any order (unknown keys ignored), or the array form (kind name, then the values in
  /// key order). Errors are the JSON reader's messages with their position suffix.
  static std::expected<Handshake, std::string> from_json(std::string_view text);

  /// `Challenge { nonce: [1, 2, 3] }`, `Rejected { reason: "..." }`, ...
  std::string debug() const;

  friend bool operator==(const Handshake&, const Handshake&) = default;
};

/// The daemon's answer to a challenge: its public key and the signature.
struct DevProof {
  std::array<std::uint8_t, 32> pubkey;
  std::array<std::uint8_t, 64> signature;
};

/// Signs `DEV_CHALLENGE_PREFIX` followed by the whole `nonce` with the identity's key
/// (Ed25519, deterministic).
DevProof sign_dev_challenge(const core::Identity& identity, std::span<const std::uint8_t> nonce);

/// The relay's check of a proof, in order: key length, key is a curve point, key equals
/// `expected` (constant time) when set, signature length, then strict verification (canonical
/// S, cofactorless equation) over the prefixed `nonce`. Every failure is `TunnelError::auth`.
std::expected<std::array<std::uint8_t, 32>, TunnelError> verify_dev_proof(
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> pubkey,
    std::span<const std::uint8_t> signature,
    const std::optional<std::array<std::uint8_t, 32>>& expected);

/// The daemon's answer to the relay's first message: the `Proof` to send for a `Challenge` of
/// at least 32 bytes, else the failure (`Rejected` with the relay's reason, `Auth` for a short
/// nonce or another message).
std::expected<Handshake, TunnelError> answer_dev_challenge(const Handshake& first,
                                                           const core::Identity& identity);

/// The daemon's reading of the relay's second message: success for `Accepted` (its daemon id is
/// not checked), `Rejected` with the relay's reason, `Auth` for anything else.
std::expected<void, TunnelError> check_dev_outcome(const Handshake& outcome);

/// Writes one frame (4-byte big-endian length, then the JSON body) and flushes when the stream
/// can. Bodies over 65536 bytes are refused before anything is written.
template <class Stream>
boost::asio::awaitable<std::expected<void, TunnelError>> write_handshake(Stream& stream,
                                                                         const Handshake& message) {
  const std::string body = message.to_json();
  co_return co_await write_length_prefixed(
      stream,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                    body.size()),
      HANDSHAKE_FRAME_LIMITS, PrefixWrite::Gathered);
}

/// Reads exactly one frame and nothing beyond it, so bytes that follow stay for the next
/// reader. A length over 65536 is refused before any body byte is read; an end of the stream
/// anywhere in the frame is `Io` "early eof"; a body that is not a `Handshake` is `Proto` with
/// the JSON reader's message.
template <class Stream>
boost::asio::awaitable<std::expected<Handshake, TunnelError>> read_handshake(Stream& stream) {
  auto body = co_await read_length_prefixed(stream, HANDSHAKE_FRAME_LIMITS);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  if (!*body)
    co_return std::unexpected(TunnelError(core::IoError::early_eof()));
  auto parsed = Handshake::from_json(
      std::string_view(reinterpret_cast<const char*>((*body)->data()), (*body)->size()));
  if (!parsed)
    co_return std::unexpected(TunnelError::proto(std::move(parsed.error())));
  co_return std::move(*parsed);
}

/// Writes `Rejected` with `reason`.
template <class Stream>
boost::asio::awaitable<std::expected<void, TunnelError>> send_rejected(Stream& stream,
                                                                       std::string reason) {
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  Handshake message{Handshake::Rejected{std::move(reason)}};
  co_return co_await write_handshake(stream, message);
}

/// The daemon side: reads the challenge, answers with the signed proof, reads the outcome.
/// The daemon id of `Accepted` is not checked. No time limit on the reads.
template <class Stream>
boost::asio::awaitable<std::expected<void, TunnelError>> dev_handshake_client(
    Stream& stream, const core::Identity& identity) {
  auto first = co_await read_handshake(stream);
  if (!first)
    co_return std::unexpected(std::move(first.error()));
  auto proof = answer_dev_challenge(*first, identity);
  if (!proof)
    co_return std::unexpected(std::move(proof.error()));
  if (auto written = co_await write_handshake(stream, *proof); !written)
    co_return std::unexpected(std::move(written.error()));
  auto outcome = co_await read_handshake(stream);
  if (!outcome)
    co_return std::unexpected(std::move(outcome.error()));
  co_return check_dev_outcome(*outcome);
}

/// Writes the priming byte on the daemon's control stream (a `MuxStream`) and flushes.
boost::asio::awaitable<std::expected<void, TunnelError>> write_priming_byte(yamux::Stream& stream);

/// Reads exactly one byte of an accepted stream; anything but the priming byte is
/// `TunnelError::mux` "unexpected stream priming byte".
boost::asio::awaitable<std::expected<void, TunnelError>> read_priming_byte(yamux::Stream& stream);

}  // namespace ostreld::tunnel
