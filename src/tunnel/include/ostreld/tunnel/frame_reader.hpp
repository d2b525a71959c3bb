#pragma once
// Stream frames read through a buffer of the reader's own: each read of the stream takes
// whatever it holds (several frames at once on a busy stream), and the frames are taken apart in
// place. The reader of a data stream, where `read_frame`'s two reads per frame (length, body) and
// its copy of each payload would cost more than the work. Same frames, same errors as
// `read_frame`.
//
//     tunnel::FrameReader<MuxStream> in(stream);
//     auto open = co_await in.read();          // expected<optional<Frame>, TunnelError>
//     in.expect_data_of(open->value().header.stream);
//     for (;;) {
//       auto batch = co_await in.read_batch();  // expected<span<const FrameView>, TunnelError>
//       if (!batch || batch->empty()) break;     // failure, or the clean end between frames
//       for (const wsproto::FrameView& f : *batch) ...   // views into the reader's buffer
//     }
//
// The pure part, `StreamFrameParser`, holds the buffer and takes frames apart; `FrameReader` only
// fills it from the stream. Nothing here retries, logs or closes the stream. Bytes read past the
// frames returned stay in the reader: once a reader has read from a stream, every later frame of
// that stream must come through it. A read of the stream that fails or is abandoned (its task
// cancelled) ends the reader: the frames already whole are still handed out, then every call
// reports what ended it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "ostreld/tunnel/error.hpp"
#include "ostreld/tunnel/frame_io.hpp"
#include "ostreld/wsproto/frame.hpp"

namespace ostreld::tunnel {

/// Takes stream frames apart in a buffer it owns, without any I/O. Bytes go in through `room`
/// and `commit`; `next` hands out each whole frame as a view into the buffer. A frame longer than
/// the buffer grows it only as its bytes arrive (a length announced is no allocation), up to the
/// stream-frame cap, and the buffer shrinks back to its usual size once it is empty again.
class StreamFrameParser {
 public:
  /// The usual capacity: a few of the largest Data frames the daemon and the relay send.
  static constexpr std::size_t USUAL_CAPACITY = 4 * (16384 + 64);

  StreamFrameParser();

  /// Frames whose header is byte for byte the one this side writes for a Data frame of `stream`
  /// are taken apart without the header's JSON reader; the frames are the same either way.
  void expect_data_of(std::uint32_t stream);

  /// Where the next bytes from the stream go: never empty. Invalidates the views `next` gave.
  std::span<std::uint8_t> room();
  /// `n` bytes (at most `room().size()`) were written to the start of `room()`.
  void commit(std::size_t n);

  /// The next whole frame, taken from the buffer: a view valid until the next `room`. nullopt
  /// when the buffer holds no whole frame. Errors, which leave the offending bytes in place:
  /// `Proto("frame exceeds stream cap")` once the 4 length bytes announce more than 16 MiB,
  /// `Proto` with the codec's text for a frame that is not one.
  std::expected<std::optional<wsproto::FrameView>, TunnelError> next();

  /// Bytes held and not yet taken (the start of a frame still incomplete).
  std::size_t buffered() const { return end_ - begin_; }
  /// The buffer's capacity now.
  std::size_t capacity() const { return capacity_; }

 private:
  void reallocate(std::size_t capacity);

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::optional<wsproto::DataPrefix> data_;
  std::uint32_t data_stream_ = 0;
};

namespace reader_detail {

/// Streams that can hand over what they already hold without waiting (`MuxStream`): such a read
/// takes no trip through the stream's executor.
template <class Stream>
concept ReadsAtOnce = requires(Stream& s, boost::asio::mutable_buffer b,
                               boost::system::error_code& ec) {
  { s.read_some_now(b, ec) } -> std::convertible_to<std::size_t>;
};

/// What a read that ended the stream (`ec`, or a read of nothing) means with `buffered` bytes
/// of an incomplete frame held, as `read_frame` reports it: nullopt for the clean end (fewer
/// than 4 bytes, which are dropped), `Io("early eof")` for an end inside a frame, `Io` with the
/// failure otherwise.
std::optional<TunnelError> end_of_reading(const boost::system::error_code& ec,
                                          std::size_t buffered);

}  // namespace reader_detail

/// Reads stream frames from `Stream` (any Asio async read stream) through a `StreamFrameParser`.
/// One reader per stream, used by one task at a time; the stream must outlive it.
template <class Stream>
class FrameReader {
 public:
  using ReadResult = std::expected<std::optional<wsproto::Frame>, TunnelError>;
  using BatchResult = std::expected<std::span<const wsproto::FrameView>, TunnelError>;

  explicit FrameReader(Stream& stream) : stream_(stream) {}

  /// See `StreamFrameParser::expect_data_of`.
  void expect_data_of(std::uint32_t stream) { parser_.expect_data_of(stream); }

  /// One frame with its payload copied: `read_frame`'s results and errors (nullopt when the
  /// stream ends before a frame's 4 length bytes are complete, `Io` for a failed read or an end
  /// inside a frame, `Proto` for a length over the cap or a body that is not a frame).
  boost::asio::awaitable<ReadResult> read() {
    auto batch = co_await fill(1);
    if (!batch)
      co_return std::unexpected(std::move(batch.error()));
    if (batch->empty())
      co_return ReadResult(std::nullopt);
    const wsproto::FrameView& f = batch->front();
    co_return ReadResult(
        wsproto::Frame{f.header, std::vector<std::uint8_t>(f.payload.begin(), f.payload.end())});
  }

  /// Every whole frame the reader holds after one read of the stream (at least one; waits only
  /// when it holds none), as views valid until the next call on this reader. Empty at the clean
  /// end of the stream. A failure, or the end inside a frame, comes after the frames before it:
  /// on the call after the one that returned them.
  boost::asio::awaitable<BatchResult> read_batch() { co_return co_await fill(SIZE_MAX); }

 private:
  boost::asio::awaitable<BatchResult> fill(std::size_t most) {
    namespace asio = boost::asio;
    batch_.clear();
    for (;;) {
      while (batch_.size() < most && !failure_) {
        auto frame = parser_.next();
        if (!frame)
          failure_ = std::move(frame.error());
        else if (!*frame)
          break;
        else
          batch_.push_back(**frame);
      }
      if (!batch_.empty())
        co_return BatchResult(batch_);
      if (failure_)
        co_return std::unexpected(*failure_);
      if (ended_) {
        // What ended the reading comes once the frames that were whole have been handed out.
        failure_ = reader_detail::end_of_reading(end_, parser_.buffered());
        if (failure_)
          co_return std::unexpected(*failure_);
        co_return BatchResult(batch_);
      }
      const std::span<std::uint8_t> room = parser_.room();
      const asio::mutable_buffer into(room.data(), room.size());
      boost::system::error_code ec;
      std::size_t n = 0;
      if constexpr (reader_detail::ReadsAtOnce<Stream>) {
        n = stream_.read_some_now(into, ec);
        if (ec == asio::error::would_block)
          std::tie(ec, n) =
              co_await stream_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(ec, n) =
            co_await stream_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
      }
      parser_.commit(n);
      if (ec || n == 0) {
        ended_ = true;
        end_ = ec;
      }
    }
  }

  Stream& stream_;
  StreamFrameParser parser_;
  std::vector<wsproto::FrameView> batch_;
  std::optional<TunnelError> failure_;
  bool ended_ = false;
  boost::system::error_code end_;
};

}  // namespace ostreld::tunnel
