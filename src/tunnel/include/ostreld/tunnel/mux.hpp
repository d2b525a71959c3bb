#pragma once
// The stream multiplexer's handle: one Yamux connection over a byte stream, run by a driver task
// that alone owns it, reached through a bounded queue of open requests and a bounded queue of
// streams the peer opened.

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "ostreld/core/async.hpp"
#include "ostreld/tunnel/error.hpp"
#include "ostreld/yamux/connection.hpp"

namespace ostreld::tunnel {

/// The role of the local Yamux endpoint: the engine's own. `Client` (odd stream ids; the first
/// outbound stream is 1) is the daemon's side, `Server` (even ids; first 2) the in-process
/// relay's.
using yamux::MuxMode;

/// One multiplexed stream: an Asio async byte stream (read_some, write_some, async_flush,
/// async_shutdown sending FIN while reading goes on). Dropping it releases the stream toward the
/// peer (reset while both directions are open, FIN when only ours is).
using MuxStream = yamux::Stream;

namespace detail {
struct MuxShared;
}

/// The multiplexer handle. Construction starts the driver task on the connection's strand; the
/// driver runs until the connection ends (peer close, transport end or failure, protocol error,
/// or a request at the stream limit), whether or not the handle still exists. Dropping the handle
/// does not stop it: streams handed out go on working, streams the peer opens later are reset.
///
/// Share one `Mux` between tasks by shared ownership; its operations are const and thread-safe.
/// Errors are `TunnelError::Mux`.
class Mux {
 public:
  /// Takes ownership of `transport` (any Asio async byte stream) and starts the driver. Must be
  /// called where the transport's executor runs.
  template <class Transport>
  requires(!std::same_as<std::decay_t<Transport>, Mux>) Mux(Transport&& transport, MuxMode mode)
      : Mux(yamux::make_transport(std::forward<Transport>(transport)), mode, yamux::Config{}) {}

  /// The same over an already type-erased transport, with explicit engine settings.
  Mux(std::unique_ptr<yamux::Transport> transport, MuxMode mode, yamux::Config config);

  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  /// Opens one outbound stream. Never waits for the peer: a stream that cannot be opened now
  /// fails at once with "outbound stream limit reached; retry". Fails with "mux driver gone" once
  /// the driver has ended, "mux driver dropped open request" when it ended with this request
  /// still queued, or the engine's own text (e.g. "maximum number of streams reached"). A caller
  /// that abandons the call after its request was queued leaves the stream to be dropped; a
  /// cancelled wait fails with `Io` "Operation canceled", like a cancelled stream operation.
  boost::asio::awaitable<std::expected<MuxStream, TunnelError>> open_stream() const;

  /// Takes the next stream the peer opened, waiting in line (first caller, first stream). Once
  /// the connection has ended and the queued streams are taken, fails with "connection closed
  /// before inbound stream". An abandoned call takes no stream; its cancelled wait fails with
  /// `Io` "Operation canceled", whatever the state of the connection.
  boost::asio::awaitable<std::expected<MuxStream, TunnelError>> accept_inbound() const;

  /// Closes the connection: GoAway, then the transport's own end (a WebSocket Close message),
  /// then the transport, within the engine's close bound; returns at once. The owner of a
  /// session ends its connection so; dropping the handle alone leaves it to the peer. Streams
  /// see the end through their reads and writes, and the driver then ends.
  void close() const;

  /// Why the connection ended (the peer's GoAway, a protocol violation, the transport's
  /// failure, ...), once it has; empty while it is open. From any thread.
  std::optional<yamux::YamuxError> close_reason() const;

  /// Whether the driver task has ended.
  bool driver_finished() const { return driver_.is_finished(); }
  /// A watch on the driver's end that outlives the handle.
  core::TaskEnd<void> driver_end() const { return driver_.end(); }

  /// The executor of the connection's context (the connection's own thread, or the runtime):
  /// where work that follows the connection's streams belongs.
  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<detail::MuxShared> shared_;
  mutable core::AsyncMutex inbound_lock_;
  core::Task<void> driver_;
};

}  // namespace ostreld::tunnel
