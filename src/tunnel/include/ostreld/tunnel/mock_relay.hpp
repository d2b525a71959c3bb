#pragma once
// The in-process relay of the dev path: the relay side of the dev handshake over one end of an
// in-memory pipe, then a server-side multiplexer that accepts the daemon's control stream.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/core/ids.hpp"
#include "ostreld/tunnel/error.hpp"
#include "ostreld/tunnel/mux.hpp"

namespace ostreld::core {
class Identity;
}

namespace ostreld::tunnel {

/// Capacity of each direction of the in-process pipe, in bytes.
inline constexpr std::size_t DEV_PIPE_CAPACITY = 65536;

/// What a finished relay connection hands back: the relay side's multiplexer and the daemon's
/// control stream as the relay sees it, its priming byte already consumed.
struct MockRelayConnection {
  std::shared_ptr<Mux> mux;
  MuxStream stream;
};

/// The relay's state for one connection. Nothing of it outlives one dev session.
struct MockRelay {
  /// The key the proof must carry; nullopt accepts any valid key.
  std::optional<std::array<std::uint8_t, 32>> expected_pubkey;
  /// The challenge nonce, sent as it is.
  std::vector<std::uint8_t> nonce;
  /// The id announced in `Accepted`.
  core::DaemonId daemon;

  /// The relay task's body, on the relay's end of the pipe: sends the challenge, checks the
  /// proof (a refusal is sent as `Rejected` with the failure's display text, its outcome
  /// ignored, and returned as the task's error), sends `Accepted`, then multiplexes the pipe in
  /// server mode, accepts the first stream and consumes its priming byte. The pipe end is shared
  /// so that its owner can close it and so end the multiplexer's driver.
  static boost::asio::awaitable<std::expected<MockRelayConnection, TunnelError>> serve_connection(
      MockRelay relay, std::shared_ptr<core::DuplexStream> pipe);
};

/// Both ends of the daemon's control stream once the in-process connection stands, and the
/// pipe beneath them. Destroying it (or `close`) ends both directions of the pipe, which ends
/// both multiplexer drivers and every stream on them: nothing of the connection outlives it.
struct InProcessConnection {
  /// The daemon's side (Yamux stream 1), priming byte written.
  MuxStream daemon_stream;
  /// The relay's side of the same stream.
  MuxStream relay_stream;

  std::shared_ptr<core::DuplexStream> daemon_pipe;
  std::shared_ptr<core::DuplexStream> relay_pipe;

  /// The ends of the two multiplexer drivers.
  core::TaskEnd<void> daemon_driver;
  core::TaskEnd<void> relay_driver;

  /// Ends both directions of the pipe (safe beside the drivers' own calls); the streams then
  /// fail or read end of stream.
  void close();

  /// `close`, then waits at most `bound` for both drivers to end. Until a driver has ended, a
  /// read of its may still be parked in the pipe, holding the driver and through it the pipe:
  /// a context stopped then never frees them. True when both ended in time.
  boost::asio::awaitable<bool> close_and_wait(std::chrono::milliseconds bound);

  InProcessConnection() = default;
  InProcessConnection(InProcessConnection&&) noexcept = default;
  InProcessConnection& operator=(InProcessConnection&&) noexcept = default;
  ~InProcessConnection() { close(); }
};

/// A `Mux` over a shared pipe end: closing the end (from anywhere) ends the driver.
std::shared_ptr<Mux> make_pipe_mux(std::shared_ptr<core::DuplexStream> pipe, MuxMode mode);

/// The in-process connection: makes the pipe, spawns `serve_connection` on one end, runs the
/// daemon side of the handshake on the other, starts the client multiplexer, opens the control
/// stream, writes the priming byte and waits for the relay task. Both multiplexer handles are
/// released before returning; their drivers go on until the connection is closed. A relay task that
/// ended abnormally is `TunnelError::mux` "server task panicked: {}". When a step before the wait
/// fails, the relay task is left to end by itself once the pipe closes.
boost::asio::awaitable<std::expected<InProcessConnection, TunnelError>> connect_in_process(
    MockRelay relay, const core::Identity& identity);

}  // namespace ostreld::tunnel
