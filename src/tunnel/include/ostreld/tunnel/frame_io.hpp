#pragma once
// Stream frames: one encoded frame on a byte stream, preceded by its length (u32 big-endian,
// at most 16 MiB inclusive, in both directions). Works on any Asio async byte stream, whole or
// split into a read half and a write half.
//
//     auto frame = co_await tunnel::read_frame(stream);   // expected<optional<Frame>, ...>
//     if (!frame) ...                                      // TunnelError
//     else if (!*frame) ...                                // clean end between frames
//     co_await tunnel::write_frame(stream, reply);        // expected<void, TunnelError>
//
// Nothing here retries, logs or closes the stream. An operation abandoned part-way (its task
// cancelled) leaves the stream out of step: the bytes already read or written stay consumed
// or sent. Frames on one stream must be read, and written, strictly one after another.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ostreld/tunnel/error.hpp"
#include "ostreld/tunnel/length_prefixed.hpp"
#include "ostreld/wsproto/frame.hpp"

namespace ostreld::tunnel {

/// The largest encoded frame a stream frame may carry, in both directions (inclusive).
inline constexpr std::uint32_t STREAM_FRAME_CAP = 16 * 1024 * 1024;
/// Stream frames: the cap and its refusal texts.
inline constexpr PrefixLimits STREAM_FRAME_LIMITS{STREAM_FRAME_CAP, "frame exceeds stream cap",
                                                  "frame too large to length-prefix"};

/// Checks an announced length before its body is read: over the cap is
/// `Proto("frame exceeds stream cap")`.
std::expected<void, TunnelError> check_read_length(std::uint32_t length);
/// Checks an encoded frame's length before anything is written:
/// `Proto("frame too large to length-prefix")` from 2^32 on, else over the cap
/// `Proto("frame exceeds stream cap")`.
std::expected<void, TunnelError> check_write_length(std::uint64_t length);
/// Decodes a body that was read whole; codec errors become `Proto` with the codec's text.
std::expected<wsproto::Frame, TunnelError> decode_body(std::span<const std::uint8_t> body);

/// Reads one stream frame. nullopt when the stream ends before the 4 length bytes are
/// complete (cleanly between frames, or after 1 to 3 of them, which are dropped). Errors:
/// `Proto("frame exceeds stream cap")` for a length over 16 MiB (nothing more is read),
/// `Io` for a failed read or an end inside the body ("early eof"), `Proto` with the codec's
/// text for a body that is not a frame. The body's buffer grows as its bytes arrive.
template <class Stream>
boost::asio::awaitable<std::expected<std::optional<wsproto::Frame>, TunnelError>> read_frame(
    Stream& stream) {
  using Out = std::expected<std::optional<wsproto::Frame>, TunnelError>;
  auto body = co_await read_length_prefixed(stream, STREAM_FRAME_LIMITS);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  if (!*body)
    co_return Out(std::nullopt);
  auto frame = decode_body(**body);
  if (!frame)
    co_return std::unexpected(std::move(frame.error()));
  co_return Out(std::move(*frame));
}

/// Writes one stream frame (length, then the encoded frame, each completely) and flushes
/// when the stream can. Errors: `Proto` for a frame over the cap or beyond 32-bit lengths
/// (nothing written), `Io` for a failed write or flush, `Io("write zero")` for a write that
/// accepted no bytes. A failure after the length was written leaves a partial frame behind;
/// the stream is then unusable for frames.
template <class Stream>
boost::asio::awaitable<std::expected<void, TunnelError>> write_frame(Stream& stream,
                                                                     const wsproto::Frame& frame) {
  const std::vector<std::uint8_t> encoded = frame.encode();
  co_return co_await write_length_prefixed(stream, encoded, STREAM_FRAME_LIMITS,
                                           PrefixWrite::Gathered);
}

namespace detail {

template <class Stream>
struct SplitShared {
  explicit SplitShared(Stream s) : stream(std::move(s)) {}
  Stream stream;
  std::mutex mutex;
};

}  // namespace detail

/// The reading half of a split stream. Each read step holds the shared lock only while the
/// read is started, never while it waits, so the other half's writes interleave with it.
template <class Stream>
class ReadHalf {
 public:
  using executor_type = typename Stream::executor_type;

  executor_type get_executor() const { return shared_->stream.get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [shared = shared_](auto handler, const MutableBufferSequence& b) {
          std::lock_guard lock(shared->mutex);
          shared->stream.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  /// Made by `split`.
  explicit ReadHalf(std::shared_ptr<detail::SplitShared<Stream>> s) : shared_(std::move(s)) {}

 private:
  std::shared_ptr<detail::SplitShared<Stream>> shared_;
};

/// The writing half of a split stream; each write or flush step holds the shared lock only
/// while it is started. Writers sharing one half must serialise whole frames themselves.
template <class Stream>
class WriteHalf {
 public:
  using executor_type = typename Stream::executor_type;

  executor_type get_executor() const { return shared_->stream.get_executor(); }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [shared = shared_](auto handler, const ConstBufferSequence& b) {
          std::lock_guard lock(shared->mutex);
          shared->stream.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Token>
  requires prefix_detail::Flushable<Stream>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [shared = shared_](auto handler) {
          std::lock_guard lock(shared->mutex);
          shared->stream.async_flush(std::move(handler));
        },
        token);
  }

  /// Made by `split`.
  explicit WriteHalf(std::shared_ptr<detail::SplitShared<Stream>> s) : shared_(std::move(s)) {}

 private:
  std::shared_ptr<detail::SplitShared<Stream>> shared_;
};

/// Splits a stream (taken over) into a read half and a write half that share it; the stream
/// lives until both halves are gone.
template <class Stream>
std::pair<ReadHalf<Stream>, WriteHalf<Stream>> split(Stream stream) {
  auto shared = std::make_shared<detail::SplitShared<Stream>>(std::move(stream));
  return {ReadHalf<Stream>(shared), WriteHalf<Stream>(shared)};
}

}  // namespace ostreld::tunnel
