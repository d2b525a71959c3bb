#pragma once
// The connection's send side: the queue of outgoing frames, the byte counts that flushes wait on,
// and the send loop that hands frames to the transport. Private to the engine.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <utility>

#include "ostreld/yamux/frame.hpp"
#include "stream_state.hpp"

namespace ostreld::yamux::detail {

/// A growable byte buffer that, unlike std::vector, does not zero what it grows into: frames are
/// written into it whole.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  /// Appends `n` bytes left for the caller to fill; returns where they start.
  std::uint8_t* grow(std::size_t n) {
    if (size_ + n > capacity_)
      reserve(std::max(capacity_ * 2, size_ + n));
    std::uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  friend void swap(ByteBuffer& a, ByteBuffer& b) noexcept {
    std::swap(a.data_, b.data_);
    std::swap(a.size_, b.size_);
    std::swap(a.capacity_, b.capacity_);
  }

 private:
  void reserve(std::size_t capacity) {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0)
      std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// What the writer asks of the connection it writes for, and tells it. Called on the strand.
class WriterOwner {
 public:
  /// Keeps the owner (and with it the writer) alive while a transport operation is outstanding.
  virtual std::shared_ptr<WriterOwner> keep_alive() = 0;
  /// Queued frames wait for now (an inbound stream waits to be accepted); ignored once closing.
  virtual bool holds_frames() const = 0;
  /// The reader waits for room: a buffering transport is then flushed after every write.
  virtual bool input_blocked() const = 0;
  /// The queue went below its high water mark: parked stream writes may go on.
  virtual void on_room() = 0;
  /// The replies owed to the peer no longer pass their bound.
  virtual void on_replies_sent() = 0;
  /// A transport operation failed; the writer ends right after.
  virtual void on_failed(error_code ec) = 0;
  /// The writer ended and closed the transport.
  virtual void on_ended() = 0;

 protected:
  WriterOwner() = default;
  ~WriterOwner() = default;
  WriterOwner(const WriterOwner&) = default;
  WriterOwner& operator=(const WriterOwner&) = default;
};

/// Writes a connection's frames to its transport, in the order they were queued.
///
/// Every byte is counted three times as it goes: `queued` (taken by the writer), `handed` (taken
/// by the transport), `sent` (on the network: handed and, for a transport that buffers, flushed);
/// queued >= handed >= sent, and flush waiters and owed replies complete by `sent`.
///
/// State rule: the writer is in one phase. `Idle`; `Scheduled` (a run of the send loop waits in
/// the strand's queue); `Running` (the send loop is on the stack, and sees whatever is queued
/// meanwhile); `Busy` (one transport operation, a write or a flush, is outstanding, and the loop
/// resumes when it completes); `Ended`. Bytes leave through one door, `hand_over` (the
/// transport's `send_now`, after one flush when its buffer is full), or, when that declines, the
/// send loop's `async_write`. The send loop takes the queue whole; `send_data` may instead hand a
/// stream's frames over straight from the stream's buffer, saving their copy into the queue, but
/// only while the queue is empty and the phase is not `Busy`, so no byte overtakes another. A
/// buffering transport is flushed once the loop has nothing more to write, so the frames of one
/// strand turn leave in one network write.
class FrameWriter {
 public:
  FrameWriter(Transport& transport, const core::Strand& strand, WriterOwner& owner,
              std::size_t high_water);

  /// Queues one frame, `len` bytes of payload at `payload` copied.
  void queue(const Header& h, const std::uint8_t* payload = nullptr, std::size_t len = 0);
  /// Queues a frame the peer's own input calls for; counted as owed until it is sent.
  void queue_reply(const Header& h);
  /// Data frames of `n` bytes at `data` for stream `id`, `split` bytes each at most.
  void send_data(std::uint32_t id, const std::uint8_t* data, std::size_t n, std::size_t split);
  /// Whether the queue holds its high water mark or more.
  bool full() const { return pending_.size() >= high_water_; }
  /// Whether more replies are owed than the reader may leave behind.
  bool replies_blocked() const;

  /// Completes `op` once every byte queued so far is sent; with `broken_pipe` if the writer ends
  /// first.
  void when_sent(DoneOp op);
  /// Flushes a buffering transport now if the writer is idle and the socket takes it whole.
  void push();
  /// Wakes the send loop (input resumed: held frames may go).
  void schedule();
  /// The connection closed: what is queued is still written, then the transport closes.
  void close();

 private:
  enum class Phase : std::uint8_t { Idle, Scheduled, Running, Busy, Ended };

  void resume();
  void run();
  bool wrote(error_code ec);
  bool hand_over(std::span<const asio::const_buffer> pieces);
  bool flush();
  bool flush_now();
  void on_flushed(error_code ec, std::uint64_t upto);
  void sent(std::uint64_t upto);
  void fail(error_code ec);
  void end(bool in_order);

  Transport& transport_;
  core::Strand strand_;
  WriterOwner& owner_;
  std::size_t high_water_;
  bool buffers_;
  Phase phase_ = Phase::Idle;
  bool closing_ = false;
  ByteBuffer pending_;
  // The bytes of the write in progress, and the one buffer that describes them.
  ByteBuffer sending_;
  asio::const_buffer sending_piece_;
  std::uint64_t queued_ = 0;
  std::uint64_t handed_ = 0;
  std::uint64_t sent_ = 0;
  std::deque<std::pair<std::uint64_t, DoneOp>> waiters_;
  // Where each reply not yet sent ends, in `queued_` counts.
  std::deque<std::uint64_t> owed_replies_;
};

}  // namespace ostreld::yamux::detail
