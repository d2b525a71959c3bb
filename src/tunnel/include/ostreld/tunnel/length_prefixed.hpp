#pragma once
// Length-prefixed units on a byte stream: a 4-byte big-endian length, then that many bytes. The
// one reader and writer behind the stream frames, the session handshake and the dev handshake;
// each names its own cap and refusal texts.
//
//     auto body = co_await tunnel::read_length_prefixed(stream, HANDSHAKE_FRAME_LIMITS);
//     if (!body) ...          // TunnelError: Proto over the cap, Io for the stream
//     else if (!*body) ...    // the stream ended before the 4 length bytes were complete
//     co_await tunnel::write_length_prefixed(stream, bytes, HANDSHAKE_FRAME_LIMITS,
//                                            PrefixWrite::Separate);
//
// An operation abandoned part-way (its task cancelled) leaves the stream out of step: the bytes
// already read or written stay consumed or sent.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostreld/core/cancellation.hpp"
#include "ostreld/core/error.hpp"
#include "ostreld/tunnel/error.hpp"

namespace ostreld::tunnel {

/// What one kind of unit may hold, and the `Proto` texts of its refusals.
struct PrefixLimits {
  /// The largest body, in both directions (inclusive).
  std::uint32_t cap;
  /// A body over the cap, announced by a read or given to a write.
  std::string_view over_cap;
  /// A body of 2^32 bytes or more given to a write.
  std::string_view too_large;
};

/// The largest body of a handshake frame, session and dev handshake alike.
inline constexpr std::uint32_t HANDSHAKE_FRAME_CAP = 65536;
/// Handshake frames, both handshakes.
inline constexpr PrefixLimits HANDSHAKE_FRAME_LIMITS{
    HANDSHAKE_FRAME_CAP, "handshake frame exceeds cap", "handshake frame too large"};

/// What a cancellation of the caller does between the steps of one unit.
enum class OnCancel : std::uint8_t {
  /// It reaches the stream operation in progress, if any; the unit goes on otherwise (an
  /// acknowledgement owed to the peer is still sent).
  ReachesTheOperation,
  /// No new step starts once the caller is cancelled: a cancellation that came while a step
  /// completed anyway reaches no operation, and the next step would wait for the peer without
  /// end. The session handshake, which a shutdown abandons, steps this way.
  StopsBeforeEachStep,
};

/// How a unit goes to the stream.
enum class PrefixWrite : std::uint8_t {
  /// The length and the body in one gathered write.
  Gathered,
  /// The length as one write, then the body as another (over `WsBytes`, two messages).
  Separate,
};

/// The I/O error for a failed stream operation (an end of stream becomes "early eof").
core::IoError io_error_from(const boost::system::error_code& ec);
/// Whether `ec` is the end of the stream.
bool is_end_of_stream(const boost::system::error_code& ec);
/// Whether `error` is what a cancelled stream operation reports (its task aborted, a race lost):
/// nothing to report.
bool is_cancelled(const TunnelError& error);

/// Checks a length read from the stream before its body is read: over the cap is
/// `Proto(limits.over_cap)`.
std::expected<void, TunnelError> check_announced_length(std::uint32_t length,
                                                        const PrefixLimits& limits);
/// Checks a body's length before anything is written: `Proto(limits.too_large)` from 2^32 on,
/// else over the cap `Proto(limits.over_cap)`.
std::expected<void, TunnelError> check_outgoing_length(std::uint64_t length,
                                                       const PrefixLimits& limits);

namespace prefix_detail {

template <class Stream>
concept Flushable = requires(Stream& s) {
  s.async_flush(boost::asio::as_tuple(boost::asio::use_awaitable));
};

/// What a step the caller abandoned before it began reports: the error of a cancelled stream
/// operation.
TunnelError abandoned_error();

/// Below this a body is read in one piece; beyond it the buffer grows with what has arrived.
inline constexpr std::size_t FIRST_BODY_STEP = 16 * 1024;

}  // namespace prefix_detail

/// Reads one unit and returns its body. nullopt when the stream ends before the 4 length bytes
/// are complete (cleanly between units, or after 1 to 3 of them, which are dropped). A length
/// over `limits.cap` is refused before any body byte is read. The body buffer grows as its bytes
/// arrive, so what a unit costs is what was received, not what its length announced. Errors:
/// `Proto(limits.over_cap)`, `Io` for a failed read or an end inside the body ("early eof").
template <class Stream>
boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TunnelError>>
read_length_prefixed(Stream& stream, const PrefixLimits& limits,
                     OnCancel on_cancel = OnCancel::ReachesTheOperation) {
  namespace asio = boost::asio;
  using Out = std::expected<std::optional<std::vector<std::uint8_t>>, TunnelError>;
  auto state = co_await asio::this_coro::cancellation_state;
  auto abandoned = [&] {
    return on_cancel == OnCancel::StopsBeforeEachStep && core::cancelled(state);
  };
  std::array<std::uint8_t, 4> len{};
  std::size_t have = 0;
  while (have < len.size()) {
    if (abandoned())
      co_return std::unexpected(prefix_detail::abandoned_error());
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(len.data() + have, len.size() - have), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (is_end_of_stream(ec))
        co_return Out(std::nullopt);
      co_return std::unexpected(TunnelError(io_error_from(ec)));
    }
    // A read of nothing into room for something is the end of the stream.
    if (n == 0)
      co_return Out(std::nullopt);
    have += n;
  }
  const std::uint32_t length = std::uint32_t{len[0]} << 24 | std::uint32_t{len[1]} << 16 |
                               std::uint32_t{len[2]} << 8 | std::uint32_t{len[3]};
  if (auto ok = check_announced_length(length, limits); !ok)
    co_return std::unexpected(std::move(ok.error()));
  std::vector<std::uint8_t> body;
  have = 0;
  while (have < length) {
    if (have == body.size()) {
      // A peer that announces much and sends little gets a buffer the size of what it sent.
      const std::size_t step = std::max(prefix_detail::FIRST_BODY_STEP, have);
      body.resize(have + std::min<std::size_t>(length - have, step));
    }
    if (abandoned())
      co_return std::unexpected(prefix_detail::abandoned_error());
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(body.data() + have, body.size() - have), asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return std::unexpected(TunnelError(io_error_from(ec)));
    if (n == 0)
      co_return std::unexpected(TunnelError(core::IoError::early_eof()));
    have += n;
  }
  co_return Out(std::move(body));
}

/// Writes one unit (the length, then the body, each completely, as `how` says) and flushes when
/// the stream can. Errors: `Proto` for a body over the cap or beyond 32-bit lengths (nothing
/// written), `Io` for a failed write or flush, `Io("write zero")` for a write that accepted no
/// bytes. A failure after the length was written leaves a partial unit behind; the stream is
/// then unusable for units.
template <class Stream>
boost::asio::awaitable<std::expected<void, TunnelError>> write_length_prefixed(
    Stream& stream, std::span<const std::uint8_t> body, const PrefixLimits& limits, PrefixWrite how,
    OnCancel on_cancel = OnCancel::ReachesTheOperation) {
  namespace asio = boost::asio;
  if (auto ok = check_outgoing_length(body.size(), limits); !ok)
    co_return std::unexpected(std::move(ok.error()));
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> len = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  auto state = co_await asio::this_coro::cancellation_state;
  auto abandoned = [&] {
    return on_cancel == OnCancel::StopsBeforeEachStep && core::cancelled(state);
  };
  std::array<asio::const_buffer, 2> parts = {asio::buffer(len), asio::buffer(body.data(), length)};
  // An empty body needs no write of its own.
  const std::size_t end = length == 0 ? 1 : 2;
  std::size_t first = 0;
  while (first < end) {
    if (abandoned())
      co_return std::unexpected(prefix_detail::abandoned_error());
    // Separate: each write sees one part only, so the body never rides with the length.
    const std::size_t count = how == PrefixWrite::Separate ? 1 : end - first;
    auto [ec, n] = co_await stream.async_write_some(
        std::span<const asio::const_buffer>(parts.data() + first, count),
        asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return std::unexpected(TunnelError(io_error_from(ec)));
    if (n == 0)
      co_return std::unexpected(TunnelError(core::IoError::write_zero()));
    for (std::size_t i = first; n > 0 && i < end; ++i) {
      const std::size_t take = std::min(n, parts[i].size());
      parts[i] += take;
      n -= take;
    }
    while (first < end && parts[first].size() == 0)
      ++first;
  }
  if constexpr (prefix_detail::Flushable<Stream>) {
    if (abandoned())
      co_return std::unexpected(prefix_detail::abandoned_error());
    auto [ec] = co_await stream.async_flush(asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return std::unexpected(TunnelError(io_error_from(ec)));
  }
  co_return std::expected<void, TunnelError>();
}

}  // namespace ostreld::tunnel
