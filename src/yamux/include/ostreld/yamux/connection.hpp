#pragma once
// The Yamux protocol engine: one connection over a byte transport, multiplexing streams that are
// themselves Asio async byte streams.
//
// A connection and all its streams live on one strand. Stream operations and `async_accept` may
// be started from any thread; they hop onto the strand and complete through the caller's
// executor. The connection's other calls (`poll_new_outbound`, `close`, ...) must be made on
// `strand()`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostreld/core/async.hpp"

namespace ostreld::yamux {

namespace asio = boost::asio;

/// The role of the local endpoint: a client opens odd stream ids, a server even ones.
enum class MuxMode : std::uint8_t { Client, Server };

/// Connection settings. The defaults are the ones the daemon runs with.
struct Config {
  /// Upper bound for the receive windows of all streams together.
  std::uint64_t max_connection_receive_window = 1024ull * 1024 * 1024;
  /// Streams open at once, both directions together.
  std::size_t max_num_streams = 512;
  /// Largest Data payload sent in one frame.
  std::size_t split_send_size = 16 * 1024;
  /// Buffered data stays readable after the connection closed.
  bool read_after_close = true;
  /// Receive window every stream starts with (the protocol's initial window, which the peer
  /// assumes without being told).
  std::uint32_t stream_window = 256 * 1024;
  /// Receive window a stream may grow to while its reader keeps up with the round trip: the
  /// connection's budget shared evenly among its most streams (1 GiB / 512), so every stream can
  /// reach it at once and a stalled reader holds at most this much. Within the budget in any case.
  std::uint32_t max_stream_window = 2 * 1024 * 1024;
  /// Outbound streams awaiting the peer's acknowledgement before opening is not ready.
  std::size_t max_ack_backlog = 256;
  /// Queued outbound bytes above which stream writes wait for the transport.
  std::size_t write_high_water = 1024 * 1024;
  /// How long a closing connection gives its last frames and the transport's own closing message
  /// to leave before the transport is closed under them: a peer that stops reading cannot hold a
  /// closed connection open.
  std::chrono::milliseconds close_bound{2000};
};

/// The engine's error, shown through `to_string()`.
class YamuxError {
 public:
  enum class Kind : std::uint8_t { Closed, TooManyStreams, NoMoreStreamIds, Io, Protocol, GoAway };

  static YamuxError closed() { return {Kind::Closed, {}}; }
  static YamuxError too_many_streams() { return {Kind::TooManyStreams, {}}; }
  static YamuxError no_more_stream_ids() { return {Kind::NoMoreStreamIds, {}}; }
  static YamuxError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static YamuxError protocol(std::string detail) { return {Kind::Protocol, std::move(detail)}; }
  static YamuxError go_away(std::uint32_t code) { return {Kind::GoAway, std::to_string(code)}; }

  Kind kind() const { return kind_; }
  /// An end without a failure: a close, the transport's end, or the peer's GoAway without an
  /// error code.
  bool orderly() const {
    return kind_ == Kind::Closed || (kind_ == Kind::GoAway && detail_ == "0");
  }
  /// "connection is closed", "maximum number of streams reached", "number of stream ids has been
  /// exhausted", "i/o error: {}", "protocol error: {}", "remote sent go away with code {}".
  std::string to_string() const;

  friend bool operator==(const YamuxError&, const YamuxError&) = default;

 private:
  YamuxError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

/// The byte transport under a connection, type-erased so the engine compiles once.
class Transport {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  virtual ~Transport() = default;
  virtual asio::any_io_executor get_executor() = 0;
  /// Reads at least one byte.
  virtual void async_read_some(asio::mutable_buffer buffer, Handler handler) = 0;
  /// Writes every byte of `buffers` (which stay valid until completion).
  virtual void async_write(std::span<const asio::const_buffer> buffers, Handler handler) = 0;
  /// Whether writes may stay buffered in the transport until `async_flush`.
  virtual bool buffers_writes() const { return false; }
  /// Called on the connection's strand: hands every byte of `buffers` over at once and returns
  /// true, or declines with nothing taken and returns false (the connection then uses
  /// `async_write`). A transport that can tell at once (room in a buffer of its own) saves the
  /// trip through the strand's queue that a completion costs.
  virtual bool send_now(std::span<const asio::const_buffer> /*buffers*/) { return false; }
  /// Called on the connection's strand: the flush done without waiting (true), or left to
  /// `async_flush` (false), which then writes whatever is still buffered.
  virtual bool try_flush() { return false; }
  /// Hands everything written so far to the network. Called by the connection whenever it has
  /// nothing more to write, so the frames of one burst leave in one piece.
  virtual void async_flush(Handler handler) {
    asio::dispatch(get_executor(),
                   asio::append(std::move(handler), boost::system::error_code{}, std::size_t{0}));
  }
  /// Closes the transport, ending its outstanding operations.
  virtual void close() = 0;
  /// Ends the transport in order once the connection has written its last frame: a closing
  /// message of the transport's own protocol, where it has one, goes out before it closes. Never
  /// waits; `close` ends it at once whatever it is doing.
  virtual void close_gracefully() { close(); }
};

/// Wraps any Asio async byte stream (read_some/write_some) as a `Transport`, owning it. Closing
/// calls the stream's `close(ec)` or `close()` when it has one (sockets, the duplex pipe).
template <class S>
class StreamTransport final : public Transport {
  static constexpr bool Flushable = requires(S & s) {
    s.async_flush([](boost::system::error_code) {});
  };
  static constexpr bool SendsNow = requires(S & s, std::span<const asio::const_buffer> b) {
    { s.send_now(b) } -> std::convertible_to<std::optional<std::size_t>>;
    { s.try_flush() } -> std::convertible_to<bool>;
  };

 public:
  explicit StreamTransport(S stream) : stream_(std::move(stream)) {}
  asio::any_io_executor get_executor() override { return stream_.get_executor(); }
  void async_read_some(asio::mutable_buffer buffer, Handler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void async_write(std::span<const asio::const_buffer> buffers, Handler handler) override {
    asio::async_write(stream_, buffers, std::move(handler));
  }
  bool buffers_writes() const override { return Flushable; }
  bool send_now(std::span<const asio::const_buffer> buffers) override {
    if constexpr (SendsNow)
      return stream_.send_now(buffers).has_value();
    return false;
  }
  bool try_flush() override {
    if constexpr (SendsNow)
      return stream_.try_flush();
    return false;
  }
  void async_flush(Handler handler) override {
    if constexpr (Flushable) {
      // The adapter keeps the handler's executor (the connection's strand): a stream that runs
      // elsewhere completes the flush there, not beside the connection's other work.
      const auto ex = asio::get_associated_executor(handler, stream_.get_executor());
      stream_.async_flush(
          asio::bind_executor(ex, [h = std::move(handler)](boost::system::error_code ec) mutable {
            std::move(h)(ec, std::size_t{0});
          }));
    } else {
      Transport::async_flush(std::move(handler));
    }
  }
  void close() override {
    if constexpr (requires(S & s, boost::system::error_code & ec) { s.close(ec); }) {
      boost::system::error_code ec;
      stream_.close(ec);
    } else if constexpr (requires(S & s) { s.close(); }) {
      stream_.close();
    }
  }
  void close_gracefully() override {
    if constexpr (requires(S & s) { s.close_gracefully(); })
      stream_.close_gracefully();
    else
      close();
  }
  S& stream() { return stream_; }

 private:
  S stream_;
};

/// Takes ownership of `stream` as a transport.
template <class S>
std::unique_ptr<Transport> make_transport(S&& stream) {
  return std::make_unique<StreamTransport<std::decay_t<S>>>(std::forward<S>(stream));
}

namespace detail {
class Session;
struct StreamState;
}  // namespace detail

/// One Yamux stream as an Asio async byte stream (read_some, write_some, flush, shutdown).
///
/// Reads give buffered bytes first; once they are consumed, end of stream (`asio::error::eof`)
/// after the peer's FIN, `connection_reset` after a reset, `connection_aborted` when the
/// connection ended without the peer closing the stream. A write completes once its bytes are
/// framed and queued on the connection (at most one send window and 256 KiB per call); `flush`
/// waits until everything queued so far is handed to the transport. `async_shutdown` sends FIN:
/// writing ends, reading goes on. Destroying a stream releases it: one whose peer's side is still
/// open is reset toward the peer (RST), whether or not our FIN went out, so the peer's writes fail
/// at once instead of waiting for credit nobody gives; one the peer already closed gets our FIN if
/// it has not had it. A stream closed both ways in order ends with the two FINs alone. At most one
/// read and one write may be outstanding; both support per-operation cancellation. Movable, not
/// copyable.
class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using IoOp = core::PendingOp<void(boost::system::error_code, std::size_t)>;
  using DoneOp = core::PendingOp<void(boost::system::error_code)>;

  Stream() = default;
  Stream(std::shared_ptr<detail::Session> conn, std::shared_ptr<detail::StreamState> state);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  executor_type get_executor() const { return executor_; }
  /// The Yamux stream id (0 for an empty handle).
  std::uint32_t id() const;
  bool valid() const { return state_ != nullptr; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          start_read(b, IoOp(std::move(handler), executor_));
        },
        token, asio::mutable_buffer(core::first_buffer(buffers)));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) {
          start_write(b, IoOp(std::move(handler), executor_));
        },
        token, asio::const_buffer(core::first_buffer(buffers)));
  }

  /// Completes once every byte written so far has been handed to the transport.
  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_flush(DoneOp(std::move(handler), executor_), false); }, token);
  }

  /// Sends FIN (closing our sending direction) and completes once it is handed to the transport.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_flush(DoneOp(std::move(handler), executor_), true); }, token);
  }

  /// Resets the stream (RST): both directions end at once, here and at the peer.
  void reset();

  /// The steps that need no waiting, taken at once by a caller on the connection's strand (the
  /// streams' handlers run there); anywhere else they decline. `read_some_now` takes buffered
  /// bytes as a read would; `write_some_now` frames and queues what the send window and the
  /// connection's queue take, as a write would. Each returns the bytes moved, or 0 with
  /// `would_block` where the asynchronous operation must run instead (which also reports the end
  /// of the stream and every failure). Not while an operation of the same kind is outstanding.
  std::size_t read_some_now(asio::mutable_buffer buffer, boost::system::error_code& ec);
  std::size_t write_some_now(asio::const_buffer buffer, boost::system::error_code& ec);
  /// Flushes the frames already handed to a buffering transport (this and every other stream's)
  /// now, where they would otherwise leave with the rest of the strand's turn, if the socket takes
  /// them at once. For a writer that has nothing more to send for now and whose peer waits for
  /// it: the frames leave before the runtime polls its sockets again. It does nothing off the
  /// connection's strand, while a write or flush is under way, while frames wait in the
  /// connection's queue, or when the socket has no room (the turn's end flushes as before); it
  /// completes nothing.
  void push();

 private:
  void start_read(asio::mutable_buffer buffer, IoOp op);
  void start_write(asio::const_buffer buffer, IoOp op);
  void start_flush(DoneOp op, bool fin);
  void release();

  std::shared_ptr<detail::Session> conn_;
  std::shared_ptr<detail::StreamState> state_;
  executor_type executor_;
};

/// Why a connection ended, readable from any thread: empty while it is open.
class CloseReason {
 public:
  std::optional<YamuxError> get() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  /// The first reason stays.
  void set(const YamuxError& reason) {
    std::lock_guard lock(mutex_);
    if (!reason_)
      reason_ = reason;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<YamuxError> reason_;
};

/// The answer to a request for a new outbound stream that cannot be served yet: too many of our
/// streams await the peer's acknowledgement.
struct NotReady {};

/// One Yamux connection. Starts reading and writing at once; the connection runs until the peer
/// closes it, the transport ends or fails, a protocol violation (answered with GoAway protocol
/// error) or `close`. Destroying it closes it; streams handed out see the end in their reads and
/// writes.
///
/// Back-pressure: while an inbound stream waits to be accepted, the connection neither reads nor
/// writes frames.
class Connection {
 public:
  using OutboundResult = std::variant<Stream, YamuxError, NotReady>;
  using AcceptOp = core::PendingOp<void(boost::system::error_code, Stream)>;

  /// Creates a connection over `transport`. Its strand is the transport's executor when that is a
  /// `core::Strand` (the two then share one queue), or else a new one on the transport's
  /// io_context; a transport on a strand of another kind is refused (its handlers would run beside
  /// the connection's, not inside them).
  Connection(std::unique_ptr<Transport> transport, MuxMode mode, Config config = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// The strand that runs the connection and its streams.
  const core::Strand& strand() const;

  /// On the strand. Opens an outbound stream without waiting (its SYN is queued at once). At the
  /// stream limit this fails with "maximum number of streams reached" and closes the connection.
  OutboundResult poll_new_outbound();

  /// Takes the next stream the peer opened, acknowledging it, waiting for one; from any thread.
  /// Waiting accepts are served in the order they were started. Completes with the stream, or,
  /// once the connection has ended and the streams that arrived before are taken, with `eof`
  /// (closed without an error) or `connection_aborted` (a failure, a protocol violation, the
  /// peer's GoAway with an error, the stream limit). A cancelled accept takes no stream and
  /// completes with `operation_aborted`. The connection must outlive the call's start only; the
  /// operation keeps the engine alive.
  template <class Token>
  auto async_accept(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, Stream)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          start_accept(AcceptOp(std::move(handler), executor()), slot);
        },
        token);
  }

  /// On the strand. Closes the connection with GoAway (normal); the transport follows once the
  /// GoAway is written, within `Config::close_bound`.
  void close();
  /// Why the connection ended, once it has; from any thread, for as long as the caller holds it.
  std::shared_ptr<const CloseReason> close_reason() const;

  /// On the strand.
  bool is_closed() const;

 private:
  const asio::any_io_executor& executor() const;
  void start_accept(AcceptOp op, asio::cancellation_slot slot);

  std::shared_ptr<detail::Session> impl_;
};

}  // namespace ostreld::yamux
