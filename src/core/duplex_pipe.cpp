/*
 * Provides a pair of connected in-memory asynchronous byte streams. make_duplex_pipe builds one
 * PipeShared holding two ring buffers, each carrying one endpoint's writes to the other; reads,
 * writes, shutdown and close all lock its mutex. A read drains the ring first, then ends with eof
 * if the writer shut down, and otherwise parks as the direction's pending reader. A write hands
 * bytes straight to a parked reader, then fills the ring, and parks only when nothing fit. Parked
 * operations finish through the opposite call, shutdown_send, close, or cancellation through their
 * handler's slot, matched by id.
 */
#include "ostreld/core/duplex_pipe.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostreld::core {

namespace {
using Op = PendingOp<void(boost::system::error_code, std::size_t)>;

boost::system::error_code err(asio::error::basic_errors e) {
  return asio::error::make_error_code(e);
}
boost::system::error_code eof() {
  return asio::error::make_error_code(asio::error::eof);
}

// A read parked on an empty ring. id lets a late cancellation tell it apart from a newer read
// later parked in the same slot.
struct PendingRead {
  asio::mutable_buffer buffer;
  Op op;
  std::uint64_t id;
};
// Parked only when the ring was full. buffer still refers to the caller's bytes, none of which
// were taken, so that memory must stay valid until completion.
struct PendingWrite {
  asio::const_buffer buffer;
  Op op;
  std::uint64_t id;
};

// Bytes written by one endpoint on their way to the other.
struct Direction {
  // Capacity is ring.size() and is fixed at creation. The live bytes are the size bytes starting
  // at head, wrapping past the end of the vector.
  std::vector<std::uint8_t> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  bool write_closed = false;  // the writer shut down or is gone
  bool read_closed = false;   // the reader is gone
  // Each slot holds one operation. A reader waits only while the ring is empty, and a writer only
  // while it is full.
  std::optional<PendingRead> reader;
  std::optional<PendingWrite> writer;

  // Copies into the free space after the tail, wrapping to index 0, and stops when the ring is
  // full; returns the number of bytes taken. Example: capacity 8, head 6, size 1, n 10. The tail
  // is 7, so the first chunk is 1 byte; the tail then wraps to 0 and 6 more fit, so it returns 7.
  std::size_t put(const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n && size < ring.size()) {
      std::size_t tail = (head + size) % ring.size();
      std::size_t chunk = std::min({n - done, ring.size() - size, ring.size() - tail});
      std::memcpy(ring.data() + tail, data + done, chunk);
      size += chunk;
      done += chunk;
    }
    return done;
  }
  // Mirrors put, reading from head. Resetting head to 0 when the ring empties lets the next put
  // write in one contiguous run.
  std::size_t take(std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n && size > 0) {
      std::size_t chunk = std::min({n - done, size, ring.size() - head});
      std::memcpy(data + done, ring.data() + head, chunk);
      head = (head + chunk) % ring.size();
      size -= chunk;
      done += chunk;
    }
    if (size == 0)
      head = 0;
    return done;
  }
  // After room was made: moves what fits of the waiting write into the ring.
  void refill_from_writer() {
    if (!writer || size == ring.size())
      return;
    // The parked write completes with only the count that fit, as a short write, so its caller
    // must issue another write for the rest.
    auto n = put(static_cast<const std::uint8_t*>(writer->buffer.data()), writer->buffer.size());
    auto w = std::move(*writer);
    writer.reset();
    std::move(w.op).complete(boost::system::error_code{}, n);
  }
};

}  // namespace

namespace detail {
// Owned jointly by both endpoints and held weakly by cancellation handlers. It lives until the
// last endpoint releases it.
struct PipeShared {
  std::mutex mutex;
  Direction dir[2];     // dir[i] carries what endpoint i writes
  bool closed[2] = {};  // endpoint i was closed; its object stays attached until destroyed
  // Starts at 1 and increases for every parked operation in either direction, so ids are not
  // reused within one pipe.
  std::uint64_t next_id = 1;
};
}  // namespace detail

std::pair<DuplexStream, DuplexStream> make_duplex_pipe(const asio::any_io_executor& ex,
                                                       std::size_t capacity) {
  auto shared = std::make_shared<detail::PipeShared>();
  // A zero capacity is raised to 1 so the modulo in put and take never divides by zero.
  for (auto& d : shared->dir)
    d.ring.resize(capacity == 0 ? 1 : capacity);
  return {DuplexStream(shared, 0, ex), DuplexStream(shared, 1, ex)};
}

// The moved-from object is left with an empty shared_, so its destructor's close returns at once
// and its later reads and writes fail with bad_descriptor.
DuplexStream::DuplexStream(DuplexStream&& other) noexcept
    : shared_(std::move(other.shared_)),
      side_(other.side_),
      executor_(std::move(other.executor_)) {}

DuplexStream& DuplexStream::operator=(DuplexStream&& other) noexcept {
  if (this != &other) {
    // Closes this endpoint's current pipe before taking over the other's, so the old peer sees the
    // close and its parked operations finish.
    close();
    shared_ = std::move(other.shared_);
    side_ = other.side_;
    executor_ = std::move(other.executor_);
  }
  return *this;
}

DuplexStream::~DuplexStream() {
  close();
}

void DuplexStream::start_read(asio::mutable_buffer buffer, Op op) {
  if (!shared_)
    return std::move(op).complete(err(asio::error::bad_descriptor), std::size_t{0});
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed[side_])
    return std::move(op).complete(err(asio::error::bad_descriptor), std::size_t{0});
  // A read takes from the direction the peer writes into.
  Direction& d = shared_->dir[1 - side_];
  // A zero-length read completes with 0 at once, even after the peer has shut down.
  if (buffer.size() == 0)
    return std::move(op).complete(boost::system::error_code{}, std::size_t{0});
  // Buffered bytes are delivered before eof is reported, so a peer's shutdown_send never discards
  // data already written.
  if (d.size > 0) {
    auto n = d.take(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
    // The take freed room, so a writer parked on a full ring can move its bytes now.
    d.refill_from_writer();
    return std::move(op).complete(boost::system::error_code{}, n);
  }
  if (d.write_closed)
    return std::move(op).complete(eof(), std::size_t{0});
  // The slot is fetched before op is moved into the pending read.
  auto slot = asio::get_associated_cancellation_slot(op.handler);
  std::uint64_t id = shared_->next_id++;
  d.reader.emplace(PendingRead{buffer, std::move(op), id});
  if (slot.is_connected()) {
    std::weak_ptr<detail::PipeShared> weak = shared_;
    int side = 1 - side_;
    // May run after this endpoint is gone. The weak pointer and the id make it do nothing once the
    // pipe is destroyed or this read has already completed.
    slot.assign([weak, side, id](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none)
        return;
      auto s = weak.lock();
      if (!s)
        return;
      std::lock_guard guard(s->mutex);
      auto& r = s->dir[side].reader;
      if (!r || r->id != id)
        return;
      auto pending = std::move(*r);
      r.reset();
      std::move(pending.op).complete(err(asio::error::operation_aborted), std::size_t{0});
    });
  }
}

void DuplexStream::start_write(asio::const_buffer buffer, Op op) {
  if (!shared_)
    return std::move(op).complete(err(asio::error::bad_descriptor), std::size_t{0});
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed[side_])
    return std::move(op).complete(err(asio::error::bad_descriptor), std::size_t{0});
  Direction& d = shared_->dir[side_];
  // Own shutdown is checked before the peer's departure, so writing after shutdown_send reports
  // shut_down even when the peer has also closed.
  if (d.write_closed)
    return std::move(op).complete(err(asio::error::shut_down), std::size_t{0});
  if (d.read_closed)
    return std::move(op).complete(err(asio::error::broken_pipe), std::size_t{0});
  if (buffer.size() == 0)
    return std::move(op).complete(boost::system::error_code{}, std::size_t{0});
  const auto* data = static_cast<const std::uint8_t*>(buffer.data());
  std::size_t done = 0;
  if (d.reader) {
    // The reader waits on an empty ring: hand the bytes straight to it.
    auto r = std::move(*d.reader);
    d.reader.reset();
    // Anything past the reader's buffer falls through to the ring. Example: reader buffer 4, write
    // 10, capacity 8: 4 bytes go to the reader, 6 go to the ring, and the write completes with 10.
    done = std::min(r.buffer.size(), buffer.size());
    std::memcpy(r.buffer.data(), data, done);
    std::move(r.op).complete(boost::system::error_code{}, done);
  }
  done += d.put(data + done, buffer.size() - done);
  // Completes with a partial count when the ring filled part-way; parks only when zero bytes
  // moved.
  if (done > 0)
    return std::move(op).complete(boost::system::error_code{}, done);
  auto slot = asio::get_associated_cancellation_slot(op.handler);
  std::uint64_t id = shared_->next_id++;
  d.writer.emplace(PendingWrite{buffer, std::move(op), id});
  if (slot.is_connected()) {
    std::weak_ptr<detail::PipeShared> weak = shared_;
    int side = side_;
    slot.assign([weak, side, id](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none)
        return;
      auto s = weak.lock();
      if (!s)
        return;
      std::lock_guard guard(s->mutex);
      auto& w = s->dir[side].writer;
      if (!w || w->id != id)
        return;
      auto pending = std::move(*w);
      w.reset();
      std::move(pending.op).complete(err(asio::error::operation_aborted), std::size_t{0});
    });
  }
}

// Ends only this endpoint's sending. The peer still reads buffered bytes and then gets eof, and
// this endpoint can still read.
void DuplexStream::shutdown_send() {
  if (!shared_)
    return;
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed[side_])
    return;
  Direction& d = shared_->dir[side_];
  d.write_closed = true;
  if (d.reader) {
    auto r = std::move(*d.reader);
    d.reader.reset();
    std::move(r.op).complete(eof(), std::size_t{0});
  }
}

void DuplexStream::close() {
  if (!shared_)
    return;
  // The endpoint stays attached to the shared state: a close may race with reads and writes
  // started on other threads, which then see the closed flag under the lock.
  {
    std::lock_guard lock(shared_->mutex);
    // exchange makes close idempotent, so the destructor and move assignment can call it again
    // after an explicit close.
    if (std::exchange(shared_->closed[side_], true))
      return;
    Direction& out = shared_->dir[side_];
    Direction& in = shared_->dir[1 - side_];
    out.write_closed = true;
    // A peer read parked on this endpoint's outgoing data finishes with eof, and this endpoint's
    // own parked write is aborted.
    if (out.reader) {
      auto r = std::move(*out.reader);
      out.reader.reset();
      std::move(r.op).complete(eof(), std::size_t{0});
    }
    if (out.writer) {
      auto w = std::move(*out.writer);
      out.writer.reset();
      std::move(w.op).complete(err(asio::error::operation_aborted), std::size_t{0});
    }
    // Unread incoming bytes are discarded, and read_closed makes the peer's later writes fail with
    // broken_pipe.
    in.read_closed = true;
    in.size = 0;
    in.head = 0;
    // This endpoint's own parked read is aborted, and a peer write parked on the full incoming
    // ring gets broken_pipe.
    if (in.reader) {
      auto r = std::move(*in.reader);
      in.reader.reset();
      std::move(r.op).complete(err(asio::error::operation_aborted), std::size_t{0});
    }
    if (in.writer) {
      auto w = std::move(*in.writer);
      in.writer.reset();
      std::move(w.op).complete(err(asio::error::broken_pipe), std::size_t{0});
    }
  }
}

// Returns false after close even though shared_ stays attached until destruction.
bool DuplexStream::is_open() const {
  if (!shared_)
    return false;
  std::lock_guard lock(shared_->mutex);
  return !shared_->closed[side_];
}

}  // namespace ostreld::core
