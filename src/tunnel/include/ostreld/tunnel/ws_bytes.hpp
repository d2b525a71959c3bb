#pragma once
// The relay's WebSocket connection as one ordered byte stream: every binary message's payload
// is the next piece of the stream, and every write is one binary message.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "ostreld/tunnel/ws_client.hpp"
#include "ostreld/tunnel/ws_frame.hpp"

namespace ostreld::yamux {
class Transport;
}  // namespace ostreld::yamux

namespace ostreld::tunnel {

const boost::system::error_category& ws_category();
boost::system::error_code make_error_code(WsErrc e);

/// One ordered byte stream over the binary messages of a client WebSocket connection. An
/// Asio async byte stream (`async_read_some`, `async_write_some`), so the multiplexer can run
/// over it, plus `async_flush` and `async_shutdown`.
///
/// Reading: the rest of the current message is served first; text messages, empty binary
/// messages, Pings and Pongs are skipped (a Ping is answered with a Pong of the same data); a
/// Close message, the end of the connection or a closed connection is the end of the stream
/// (`asio::error::eof`), after which every read is the end of the stream.
/// Writing: each `async_write_some` makes all its bytes one binary message and completes with
/// their full count. Messages stay in an outgoing buffer of 128 KiB until `async_flush` (or a
/// Pong, or the shutdown) writes them out, or until the buffer holds more than 128 KiB, when the
/// write that passed the bound waits until everything is handed to the network.
///
/// One read and one write may be outstanding at a time. The adapter owns the connection; when
/// it is destroyed the connection is closed without a Close message.
///
/// Operations started on the adapter's strand (`get_executor()`, where a multiplexer over it
/// runs) that need no waiting are done at once and complete in the strand's next turn: a read of
/// what is buffered, a write that fits in the outgoing buffer, a flush the socket takes whole.
/// Completions are never inline.
class WsBytes {
 public:
  using executor_type = boost::asio::any_io_executor;

  /// Opens the WebSocket connection to `url` (any "ws://" or "wss://" URL; callers check it
  /// first): resolves the host with the system resolver, tries the addresses in order, runs
  /// TLS for "wss://" (server name sent, certificate chain checked against `roots` and the
  /// host name), then the opening handshake with exactly the headers Host, Connection,
  /// Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key. The connection runs on a strand of
  /// its own on `connection`'s io_context (the whole data path over it follows it there); the
  /// resolver on the caller's executor. No time limit: abandon the coroutine to give up, which
  /// closes what was opened.
  static boost::asio::awaitable<std::expected<WsBytes, WsError>> open(
      std::string_view url, const TlsRoots& roots, boost::asio::any_io_executor connection,
      WsLimits limits = {});

  /// The framing alone, over a byte stream whose opening handshake is already done (an
  /// in-memory stream: tests, fuzzing), on a strand of its own on the stream's io_context.
  /// Behaves as an opened connection in every other way.
  static WsBytes over(std::unique_ptr<yamux::Transport> transport, WsLimits limits = {});

  WsBytes(WsBytes&&) noexcept;
  WsBytes& operator=(WsBytes&&) noexcept;
  ~WsBytes();

  executor_type get_executor() const;

  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() > 0)
        break;
    }
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          start_read(buffer, std::move(handler));
        },
        token, first);
  }

  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& sequence) {
          const auto begin = boost::asio::buffer_sequence_begin(sequence);
          const auto end = boost::asio::buffer_sequence_end(sequence);
          // The usual one or two pieces stay on the stack; a write taken at once copies no list.
          constexpr std::size_t few = 4;
          if (std::distance(begin, end) <= static_cast<std::ptrdiff_t>(few)) {
            std::array<boost::asio::const_buffer, few> pieces;
            const std::size_t n =
                static_cast<std::size_t>(std::copy(begin, end, pieces.begin()) - pieces.begin());
            start_write(std::span<const boost::asio::const_buffer>(pieces.data(), n),
                        std::move(handler));
          } else {
            const std::vector<boost::asio::const_buffer> pieces(begin, end);
            start_write(pieces, std::move(handler));
          }
        },
        token, buffers);
  }

  /// Writes out everything queued (buffered messages, Pongs, a Close reply). A closed
  /// connection counts as success.
  template <typename Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_flush(false, std::move(handler)); }, token);
  }

  /// Sends a Close message without status code and reason (the first time; later calls only
  /// flush). A closed connection counts as success.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_flush(true, std::move(handler)); }, token);
  }

  /// The steps that need no waiting, taken at once by a caller on the adapter's strand (the
  /// multiplexer over it runs there); anywhere else they decline. `send_now` hands one message
  /// over at once (it fits in the outgoing buffer) and returns its size, or declines with nothing
  /// taken; `try_flush` is a flush the socket takes whole at once. A declined step is left to the
  /// asynchronous operation: a declined flush may have sent a part of the buffer.
  std::optional<std::size_t> send_now(std::span<const boost::asio::const_buffer> pieces);
  bool try_flush();

  /// Bytes of the current message not yet handed out.
  std::size_t buffered() const;

  /// Closes the connection without a Close message; operations still running end with an
  /// error.
  void close();

  /// Writes out what is queued and a Close message (as `async_shutdown`), then closes the
  /// connection; returns at once. For the multiplexer over the adapter once it has written its
  /// last frame. A peer that reads nothing holds it up until `close`, which ends it at once.
  void close_gracefully();

  struct Impl;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

 private:
  explicit WsBytes(std::shared_ptr<Impl> impl);

  void start_read(boost::asio::mutable_buffer buffer, IoHandler handler);
  void start_write(std::span<const boost::asio::const_buffer> pieces, IoHandler handler);
  void start_flush(bool close, DoneHandler handler);

  std::shared_ptr<Impl> impl_;
};

}  // namespace ostreld::tunnel

namespace boost::system {
template <>
struct is_error_code_enum<ostreld::tunnel::WsErrc> : std::true_type {};
}  // namespace boost::system
