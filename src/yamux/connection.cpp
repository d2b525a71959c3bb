#include "ostreld/yamux/connection.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "ostreld/core/assert.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/yamux/frame.hpp"

namespace ostreld::yamux {

std::string YamuxError::to_string() const {
  switch (kind_) {
    case Kind::Closed:
      return "connection is closed";
    case Kind::TooManyStreams:
      return "maximum number of streams reached";
    case Kind::NoMoreStreamIds:
      return "number of stream ids has been exhausted";
    case Kind::Io:
      return "i/o error: " + detail_;
    case Kind::Protocol:
      return "protocol error: " + detail_;
    case Kind::GoAway:
      return "remote sent go away with code " + detail_;
  }
  return "connection is closed";
}

namespace {

// Finishes a parked stream operation, never inline (as `PendingOp::complete`), but deferred: the
// completion is the continuation of the work at hand (a frame taken in, a write queued), so it is
// queued on this thread instead of waking another one for it. A wake-up per operation cost more
// than the operation and moved every stream's work from thread to thread.
template <class Signature, class... Args>
void complete_deferred(core::PendingOp<Signature>&& op, Args... args) {
  auto ex = op.work;
  if (op.relay) {
    asio::defer(ex, [r = std::move(*op.relay), h = std::move(op.handler),
                     ... a = std::move(args)]() mutable {
      asio::dispatch(
          r, [h = std::move(h), ... a = std::move(a)]() mutable { std::move(h)(std::move(a)...); });
    });
    return;
  }
  asio::defer(ex, [h = std::move(op.handler), ... a = std::move(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

}  // namespace

namespace detail {

using boost::system::error_code;
using IoOp = Stream::IoOp;
using DoneOp = Stream::DoneOp;

namespace {
error_code make_err(asio::error::basic_errors e) {
  return asio::error::make_error_code(e);
}
error_code eof_err() {
  return asio::error::make_error_code(asio::error::eof);
}
constexpr std::size_t READ_BUFFER_SIZE = 256 * 1024;
constexpr std::size_t MAX_WRITE_CHUNK = 256 * 1024;
// Data frames of one write handed to the transport straight from the writer's buffer; a write
// split into more goes through the queue.
constexpr std::size_t DIRECT_FRAMES = 16;
// Replies the peer's own frames call for (Ping answers, resets of streams over the limit) that
// may wait for the transport before the connection stops reading. The write bound covers
// stream data only; without this one a peer that sends pings and reads nothing makes the
// connection queue an answer for every ping it can send.
constexpr std::size_t MAX_OWED_REPLIES = 64;
}  // namespace

// A growable byte buffer that, unlike std::vector, does not zero what it grows into: frames are
// written into it whole.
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

using Clock = std::chrono::steady_clock;

struct StreamState {
  StreamState(std::uint32_t i, bool out, std::uint32_t window)
      : id(i),
        outbound(out),
        recv_window(window),
        window_max(window),
        send_window(window),
        last_update(Clock::now()) {}

  struct Read {
    asio::mutable_buffer buffer;
    IoOp op;
    std::uint64_t token;
    std::size_t filled = 0;  // bytes already copied in, completed at the end of the input batch
  };
  struct Write {
    asio::const_buffer buffer;
    IoOp op;
    std::uint64_t token;
  };

  std::uint32_t id;
  bool outbound;
  bool acked = false;  // outbound: the peer acknowledged it
  bool counted_unacked = false;
  bool local_closed = false;   // our FIN is queued
  bool remote_closed = false;  // the peer's FIN arrived
  bool reset = false;          // RST sent or received
  bool conn_closed = false;    // the connection ended
  bool in_map = true;
  bool handle_alive = true;
  std::uint32_t recv_window;  // credit the peer still has
  std::uint32_t window_max;   // what credit and unread bytes together may reach; grows
  std::uint64_t send_window;  // credit we still have
  Clock::time_point last_update;  // when credit was last given (or the stream made)
  std::vector<std::uint8_t> rbuf;
  std::size_t rpos = 0;
  std::optional<Read> reader;
  std::optional<Write> writer;

  std::size_t buffered() const { return rbuf.size() - rpos; }
};

// The connection runs on the transport's own strand when the transport has one (a WebSocket's):
// the two then share one queue, and the transport can tell that a call comes from its strand and
// take a step without waiting. A transport on a plain executor gets a new strand on it.
core::Strand connection_strand(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<core::Strand>())
    return *strand;
  // The connection's handlers would run beside, not inside, a strand of another kind.
  OSTRELD_ASSERT(ex.target<asio::strand<asio::any_io_executor>>() == nullptr,
                 "yamux: the transport's strand must be a core::Strand");
  return core::make_strand(ex);
}

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::unique_ptr<Transport> transport, Mode mode, Config config)
      : transport_(std::move(transport)),
        executor_(transport_->get_executor()),
        strand_(connection_strand(executor_)),
        mode_(mode),
        config_(config),
        next_id_(mode == Mode::Client ? 1 : 2),
        reader_wake_(strand_),
        rbuf_(std::make_unique_for_overwrite<std::uint8_t[]>(READ_BUFFER_SIZE)),
        out_(256 * 1024),
        wbuf_(256 * 1024) {
    if (config_.split_send_size == 0)
      config_.split_send_size = 16 * 1024;
    touched_.reserve(64);
  }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, read_loop(self), asio::detached);
  }

  const core::Strand& strand() const { return strand_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // ---- the connection's own interface (on the strand) ----

  Connection::OutboundResult poll_new_outbound() {
    if (state_ != State::Open)
      return YamuxError::closed();
    if (streams_.size() >= config_.max_num_streams) {
      OSTRELD_DEBUG("yamux", "maximum number of streams reached; closing connection",
                    core::LogField{"streams", std::to_string(streams_.size())});
      close_with(YamuxError::too_many_streams(), GoAwayCode::Normal);
      return YamuxError::too_many_streams();
    }
    if (unacked_ >= config_.max_ack_backlog) {
      open_blocked_ = true;
      return NotReady{};
    }
    if (next_id_ > std::numeric_limits<std::uint32_t>::max() - 2) {
      return YamuxError::no_more_stream_ids();
    }
    std::uint32_t id = next_id_;
    next_id_ += 2;
    auto st = std::make_shared<StreamState>(id, true, config_.stream_window);
    st->counted_unacked = true;
    ++unacked_;
    streams_.emplace(id, st);
    window_total_ += st->window_max;
    queue_frame(Header{PROTOCOL_VERSION, std::uint8_t(FrameType::WindowUpdate), flags::SYN, id, 0});
    return Stream(shared_from_this(), st);
  }

  Connection::InboundResult poll_next_inbound() {
    if (!ready_.empty()) {
      auto st = std::move(ready_.front());
      ready_.pop_front();
      if (ready_.empty())
        resume_io();
      if (state_ == State::Open && st->in_map && !st->reset) {
        queue_frame(
            Header{PROTOCOL_VERSION, std::uint8_t(FrameType::WindowUpdate), flags::ACK, st->id, 0});
      }
      return Stream(shared_from_this(), st);
    }
    if (state_ != State::Open) {
      if (close_reason_ && close_reason_->kind() != YamuxError::Kind::Closed)
        return *close_reason_;
      return Ended{};
    }
    return NotReady{};
  }

  void set_waker(std::function<void()> w) { waker_ = std::move(w); }

  void close() {
    if (state_ == State::Open)
      close_with(YamuxError::closed(), GoAwayCode::Normal);
  }

  std::size_t num_streams() const { return streams_.size(); }
  bool is_closed() const { return state_ != State::Open; }

  // ---- stream operations ----

  /// On the caller's side, before its operation moves to the strand: a caller's cancellation
  /// slot may only be touched where the caller emits it, and the caller's strand is not the
  /// connection's. A cancellation ends the operation of `token` on the strand, if it still runs.
  std::uint64_t watch_cancellation(asio::cancellation_slot slot,
                                   const std::shared_ptr<StreamState>& st, bool read) {
    const std::uint64_t token = next_token_.fetch_add(1, std::memory_order_relaxed);
    if (!slot.is_connected())
      return token;
    slot.assign([self = weak_from_this(), st, token, read](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none)
        return;
      auto c = self.lock();
      if (!c)
        return;
      asio::post(c->strand_, [c, st, token, read] {
        if (read) {
          if (st->reader && st->reader->token == token)
            c->complete_reader(*st, make_err(asio::error::operation_aborted));
          return;
        }
        if (!st->writer || st->writer->token != token)
          return;
        auto w = std::move(*st->writer);
        st->writer.reset();
        complete_deferred(std::move(w.op), make_err(asio::error::operation_aborted),
                          std::size_t{0});
      });
    });
    return token;
  }

  // The rest on the strand.

  void stream_read(const std::shared_ptr<StreamState>& st, asio::mutable_buffer buffer, IoOp op,
                   std::uint64_t token) {
    if (st->reader)
      return complete_deferred(std::move(op), make_err(asio::error::in_progress), std::size_t{0});
    if (st->buffered() > 0) {
      std::size_t n = take_buffered(*st, buffer);
      complete_deferred(std::move(op), error_code{}, n);
      maybe_window_update(*st);
      return;
    }
    if (st->reset)
      return complete_deferred(std::move(op), make_err(asio::error::connection_reset),
                               std::size_t{0});
    if (st->remote_closed)
      return complete_deferred(std::move(op), eof_err(), std::size_t{0});
    if (st->conn_closed) {
      return complete_deferred(std::move(op), make_err(asio::error::connection_aborted),
                               std::size_t{0});
    }
    if (buffer.size() == 0)
      return complete_deferred(std::move(op), error_code{}, std::size_t{0});
    st->reader.emplace(StreamState::Read{buffer, std::move(op), token});
  }

  void stream_write(const std::shared_ptr<StreamState>& st, asio::const_buffer buffer, IoOp op,
                    std::uint64_t token) {
    if (st->writer)
      return complete_deferred(std::move(op), make_err(asio::error::in_progress), std::size_t{0});
    if (auto ec = write_error(*st))
      return complete_deferred(std::move(op), ec, std::size_t{0});
    if (buffer.size() == 0)
      return complete_deferred(std::move(op), error_code{}, std::size_t{0});
    st->writer.emplace(StreamState::Write{buffer, std::move(op), token});
    try_write(*st);
  }

  // The steps of `Stream::try_read_some` and `try_write_some`.
  std::size_t stream_try_read(StreamState& st, asio::mutable_buffer buffer) {
    if (st.reader || buffer.size() == 0 || st.buffered() == 0)
      return 0;
    const std::size_t n = take_buffered(st, buffer);
    maybe_window_update(st);
    return n;
  }

  std::size_t stream_try_write(StreamState& st, asio::const_buffer buffer) {
    if (st.writer || buffer.size() == 0 || write_error(st))
      return 0;
    return queue_data(st, buffer);
  }

  // What was handed to the transport leaves now rather than once the turn is over, if the socket
  // takes it at once. Otherwise the turn's end flushes as usual: an asynchronous flush started
  // here would send the other streams' writes of this turn through the queue's copy.
  void push() {
    if (state_ == State::Open && !writing_ && !writer_done_ && out_.empty())
      (void)try_flush_handed();
  }

  void stream_flush(const std::shared_ptr<StreamState>& st, DoneOp op, bool fin) {
    if (fin) {
      if (st->reset)
        return complete_deferred(std::move(op), make_err(asio::error::connection_reset));
      if (!st->local_closed) {
        if (state_ != State::Open || st->conn_closed) {
          return complete_deferred(std::move(op), make_err(asio::error::broken_pipe));
        }
        st->local_closed = true;
        if (st->writer) {
          auto w = std::move(*st->writer);
          st->writer.reset();
          complete_deferred(std::move(w.op), make_err(asio::error::shut_down), std::size_t{0});
        }
        queue_frame(
            Header{PROTOCOL_VERSION, std::uint8_t(FrameType::WindowUpdate), flags::FIN, st->id, 0});
        if (st->remote_closed)
          remove(*st);
      }
    }
    if (written_ >= queued_)
      return complete_deferred(std::move(op), error_code{});
    if (writer_done_)
      return complete_deferred(std::move(op), make_err(asio::error::broken_pipe));
    flushers_.emplace_back(queued_, std::move(op));
  }

  void stream_reset(const std::shared_ptr<StreamState>& st) {
    if (st->reset)
      return;
    if (st->in_map && state_ == State::Open) {
      queue_frame(
          Header{PROTOCOL_VERSION, std::uint8_t(FrameType::WindowUpdate), flags::RST, st->id, 0});
    }
    mark_reset(*st);
  }

  void stream_dropped(const std::shared_ptr<StreamState>& st) {
    st->handle_alive = false;
    fail_pending(*st, make_err(asio::error::operation_aborted));
    st->rbuf = {};
    st->rpos = 0;
    if (!st->in_map)
      return;
    if (state_ == State::Open && !st->reset) {
      std::uint16_t f = 0;
      if (!st->local_closed && !st->remote_closed) {
        f = flags::RST;
      } else if (!st->local_closed) {
        f = flags::FIN;
      }
      if (f != 0) {
        queue_frame(Header{PROTOCOL_VERSION, std::uint8_t(FrameType::WindowUpdate), f, st->id, 0});
      }
    }
    remove(*st);
  }

  // ---- parser visitor ----

  ParseAction on_header(const Header& h) {
    switch (h.frame_type()) {
      case FrameType::Data:
      case FrameType::WindowUpdate:
        on_stream_header(h);
        break;
      case FrameType::Ping:
        if (h.has(flags::SYN)) {
          queue_reply(
              Header{PROTOCOL_VERSION, std::uint8_t(FrameType::Ping), flags::ACK, 0, h.length});
        } else if (h.has(flags::ACK) && ping_sent_ && h.length == ping_id_) {
          rtt_ = std::max(Clock::now() - *ping_sent_, Clock::duration(1));
          ping_sent_.reset();
        }
        break;
      case FrameType::GoAway:
        OSTRELD_DEBUG("yamux", "remote sent go away",
                      core::LogField{"code", std::to_string(h.length)});
        close_with(h.length == 0 ? YamuxError::closed() : YamuxError::go_away(h.length),
                   std::nullopt);
        break;
    }
    return (state_ != State::Open || input_blocked()) ? ParseAction::Pause : ParseAction::Continue;
  }

  ParseAction on_payload(std::span<const std::uint8_t> piece) {
    if (cur_ && cur_->handle_alive && !cur_->reset && !cur_->conn_closed)
      deliver(*cur_, piece);
    else
      cur_left_ = 0;
    return state_ != State::Open ? ParseAction::Pause : ParseAction::Continue;
  }

  ParseAction on_frame_end() {
    if (cur_) {
      auto st = std::move(cur_);
      cur_.reset();
      apply_close_flags(*st, cur_flags_);
    }
    return (state_ != State::Open || input_blocked()) ? ParseAction::Pause : ParseAction::Continue;
  }

  void on_error(HeaderError e) {
    protocol_error(e == HeaderError::BadVersion ? "invalid protocol version"
                                                : "invalid message type");
  }

 private:
  enum class State : std::uint8_t { Open, Closed };

  bool paused() const { return !ready_.empty(); }
  // Reading stops while an inbound stream waits to be taken, and while too many replies wait
  // for the transport: the peer that does not read what it asked for is not read either.
  bool input_blocked() const { return paused() || owed_replies_.size() > MAX_OWED_REPLIES; }

  void wake_driver() {
    if (waker_)
      waker_();
  }
  void resume_io() {
    reader_wake_.cancel();
    schedule_write();
  }

  bool ours(std::uint32_t id) const { return (id % 2 == 1) == (mode_ == Mode::Client); }

  void on_stream_header(const Header& h) {
    const std::uint32_t id = h.stream_id;
    if (id == 0)
      return protocol_error("frame for stream 0");
    if (h.has(flags::SYN)) {
      if (ours(id))
        return protocol_error("peer opened a stream with a local id");
      if (streams_.contains(id))
        return protocol_error("duplicate stream");
      if (streams_.size() >= config_.max_num_streams) {
        OSTRELD_DEBUG("yamux", "too many streams; resetting inbound stream",
                      core::LogField{"stream", std::to_string(id)});
        queue_reply(
            Header{PROTOCOL_VERSION, std::uint8_t(FrameType::WindowUpdate), flags::RST, id, 0});
      } else {
        auto st = std::make_shared<StreamState>(id, false, config_.stream_window);
        streams_.emplace(id, st);
        window_total_ += st->window_max;
        ready_.push_back(st);
        wake_driver();
      }
    }
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      // A stream we reset or refused: its frames are dropped (the parser skips the payload).
      cur_.reset();
      return;
    }
    auto st = it->second;
    if (h.has(flags::ACK) && st->outbound && !st->acked) {
      st->acked = true;
      uncount_unacked(*st);
    }
    if (h.frame_type() == FrameType::WindowUpdate) {
      if (h.length > 0) {
        std::uint64_t grown = st->send_window + h.length;
        if (grown > std::numeric_limits<std::uint32_t>::max()) {
          return protocol_error("send window overflow");
        }
        st->send_window = grown;
        try_write(*st);
      }
      apply_close_flags(*st, h.flags);
      return;
    }
    if (h.length > 0 && (st->remote_closed || st->reset)) {
      return protocol_error("data after stream end");
    }
    if (h.length > st->recv_window)
      return protocol_error("receive window exceeded");
    st->recv_window -= h.length;
    cur_ = st;
    cur_left_ = h.length;
    cur_flags_ = h.flags;
  }

  void apply_close_flags(StreamState& st, std::uint16_t f) {
    if ((f & flags::RST) != 0) {
      mark_reset(st);
      return;
    }
    if ((f & flags::FIN) != 0 && !st.remote_closed) {
      st.remote_closed = true;
      if (st.reader && st.buffered() == 0)
        complete_reader(st, eof_err());
      if (st.local_closed || !st.handle_alive)
        remove(st);
    }
  }

  void mark_reset(StreamState& st) {
    st.reset = true;
    st.rbuf = {};
    st.rpos = 0;
    fail_pending(st, make_err(asio::error::connection_reset));
    remove(st);
  }

  void fail_pending(StreamState& st, error_code ec) {
    if (st.reader)
      complete_reader(st, ec);
    if (st.writer) {
      auto w = std::move(*st.writer);
      st.writer.reset();
      complete_deferred(std::move(w.op), ec, std::size_t{0});
    }
  }

  // Ends the pending read: with the bytes it already holds when there are any (the error then
  // comes with the next read), else with `ec`.
  void complete_reader(StreamState& st, error_code ec) {
    auto r = std::move(*st.reader);
    st.reader.reset();
    if (r.filled > 0) {
      complete_deferred(std::move(r.op), error_code{}, r.filled);
    } else {
      complete_deferred(std::move(r.op), ec, std::size_t{0});
    }
  }

  // At the end of an input batch: completes the reads that got bytes in it.
  void complete_touched() {
    for (auto& st : touched_) {
      if (st->reader && st->reader->filled > 0) {
        complete_reader(*st, {});
        maybe_window_update(*st);
      }
    }
    touched_.clear();
  }

  void remove(StreamState& st) {
    uncount_unacked(st);
    if (!st.in_map)
      return;
    st.in_map = false;
    window_total_ -= st.window_max;
    streams_.erase(st.id);
  }

  void uncount_unacked(StreamState& st) {
    if (!st.counted_unacked)
      return;
    st.counted_unacked = false;
    --unacked_;
    if (open_blocked_) {
      open_blocked_ = false;
      wake_driver();
    }
  }

  void deliver(StreamState& st, std::span<const std::uint8_t> piece) {
    // Headers are checked against the window before any payload is taken.
    OSTRELD_ASSERT(st.buffered() + piece.size() <= st.window_max,
                   fmt::format("yamux: receive buffer of stream {} would pass its window", st.id));
    if (st.reader && st.buffered() == 0) {
      // Straight into the waiting read; it completes at the end of the batch (or once full), so
      // one read takes many frames.
      auto& r = *st.reader;
      std::size_t n = std::min(piece.size(), r.buffer.size() - r.filled);
      std::memcpy(static_cast<std::uint8_t*>(r.buffer.data()) + r.filled, piece.data(), n);
      if (r.filled == 0)
        touched_.push_back(cur_);
      r.filled += n;
      cur_left_ -= static_cast<std::uint32_t>(n);
      piece = piece.subspan(n);
      if (r.filled == r.buffer.size()) {
        complete_reader(st, {});
        maybe_window_update(st);
      }
      if (piece.empty())
        return;
    }
    if (st.rpos > 0 && st.rpos >= st.rbuf.size() / 2) {
      st.rbuf.erase(st.rbuf.begin(), st.rbuf.begin() + static_cast<std::ptrdiff_t>(st.rpos));
      st.rpos = 0;
    }
    st.rbuf.insert(st.rbuf.end(), piece.begin(), piece.end());
    cur_left_ -= static_cast<std::uint32_t>(piece.size());
  }

  std::size_t take_buffered(StreamState& st, asio::mutable_buffer buffer) {
    std::size_t n = std::min(buffer.size(), st.buffered());
    std::memcpy(buffer.data(), st.rbuf.data() + st.rpos, n);
    st.rpos += n;
    if (st.rpos == st.rbuf.size()) {
      st.rbuf.clear();
      st.rpos = 0;
    }
    return n;
  }

  void maybe_window_update(StreamState& st) {
    if (st.remote_closed || st.reset || !st.in_map || state_ != State::Open)
      return;
    // The part of the current frame not yet placed was already taken from the window: a credit
    // given mid-frame must count it, or the peer may send past the buffer's bound.
    const std::uint64_t unplaced = cur_.get() == &st ? cur_left_ : 0;
    const std::uint64_t held = std::uint64_t{st.recv_window} + st.buffered() + unplaced;
    if (held >= st.window_max || st.window_max - held < st.window_max / 2)
      return;
    const auto now = Clock::now();
    grow_window(st, now);
    const std::uint64_t delta = st.window_max - held;
    st.recv_window += static_cast<std::uint32_t>(delta);
    st.last_update = now;
    queue_frame(Header{PROTOCOL_VERSION, std::uint8_t(FrameType::WindowUpdate), 0, st.id,
                       static_cast<std::uint32_t>(delta)});
    // The round trip is measured while data flows, so it counts the queues the data waits in.
    if (!ping_sent_) {
      ping_sent_ = now;
      queue_frame(Header{PROTOCOL_VERSION, std::uint8_t(FrameType::Ping), flags::SYN, 0,
                         ++ping_id_});
    }
  }

  // Half the window was used up within two round trips of the last credit: the window, not the
  // reader, holds the sender back, so it doubles, up to the per-stream cap and within the
  // connection's budget. A reader that falls behind gives credit late and keeps its window, and
  // no window grows before a round trip is measured (never, with a peer that leaves our Ping
  // unanswered: only one is ever in flight).
  void grow_window(StreamState& st, Clock::time_point now) {
    if (rtt_ == Clock::duration::zero() || now - st.last_update >= 2 * rtt_)
      return;
    const std::uint64_t cap = std::max(config_.max_stream_window, config_.stream_window);
    const std::uint64_t grown = std::min<std::uint64_t>(2 * std::uint64_t{st.window_max}, cap);
    if (grown <= st.window_max ||
        window_total_ + (grown - st.window_max) > config_.max_connection_receive_window)
      return;
    window_total_ += grown - st.window_max;
    st.window_max = static_cast<std::uint32_t>(grown);
  }

  error_code write_error(const StreamState& st) const {
    if (st.reset)
      return make_err(asio::error::connection_reset);
    if (st.local_closed)
      return make_err(asio::error::shut_down);
    if (st.conn_closed || state_ != State::Open)
      return make_err(asio::error::broken_pipe);
    return {};
  }

  void try_write(StreamState& st) {
    if (!st.writer)
      return;
    if (auto ec = write_error(st)) {
      auto w = std::move(*st.writer);
      st.writer.reset();
      complete_deferred(std::move(w.op), ec, std::size_t{0});
      return;
    }
    const std::size_t n = queue_data(st, st.writer->buffer);
    if (n == 0)
      return;
    auto w = std::move(*st.writer);
    st.writer.reset();
    complete_deferred(std::move(w.op), error_code{}, n);
  }

  // Frames and queues what the send window and the connection's queue take of `buffer` now.
  std::size_t queue_data(StreamState& st, asio::const_buffer buffer) {
    if (st.send_window == 0 || out_.size() >= config_.write_high_water)
      return 0;
    const auto* data = static_cast<const std::uint8_t*>(buffer.data());
    std::size_t n = std::min<std::size_t>(
        {buffer.size(), static_cast<std::size_t>(st.send_window), MAX_WRITE_CHUNK});
    if (!write_direct(st, data, n)) {
      for (std::size_t off = 0; off < n;) {
        const std::size_t len = std::min(config_.split_send_size, n - off);
        queue_frame(data_header(st.id, len), data + off, len);
        off += len;
      }
    }
    st.send_window -= n;
    return n;
  }

  static Header data_header(std::uint32_t id, std::size_t len) {
    return Header{PROTOCOL_VERSION, std::uint8_t(FrameType::Data), 0, id,
                  static_cast<std::uint32_t>(len)};
  }

  // Hands the Data frames of `n` bytes at `data` to a transport that takes them at once (room in
  // its outgoing buffer), their payloads straight from the writer's buffer: the copy into the
  // queue and out of it again is saved, and the transport copies them once, as it would have from
  // the queue. Only while nothing is queued or being written, so frames keep their order. A
  // transport whose buffer is too full is flushed first when the socket takes that at once. The
  // flush of these frames follows from the strand's queue, after the other writes of this turn.
  bool write_direct(const StreamState& st, const std::uint8_t* data, std::size_t n) {
    if (!out_.empty() || writing_ || writer_done_ || state_ != State::Open || paused() ||
        !transport_->buffers_writes())
      return false;
    const std::size_t split = config_.split_send_size;
    const std::size_t frames = (n + split - 1) / split;
    if (frames == 0 || frames > DIRECT_FRAMES)
      return false;
    std::array<std::uint8_t, DIRECT_FRAMES * HEADER_SIZE> headers;
    std::array<asio::const_buffer, 2 * DIRECT_FRAMES> pieces;
    for (std::size_t k = 0, off = 0; k < frames; ++k, off += split) {
      const std::size_t len = std::min(split, n - off);
      std::uint8_t* h = headers.data() + k * HEADER_SIZE;
      encode_header(data_header(st.id, len), h);
      pieces[2 * k] = asio::const_buffer(h, HEADER_SIZE);
      pieces[2 * k + 1] = asio::const_buffer(data + off, len);
    }
    const std::span<const asio::const_buffer> all(pieces.data(), 2 * frames);
    if (!transport_->try_write(all)) {
      if (!try_flush_handed() || !transport_->try_write(all))
        return false;
    }
    queued_ += frames * HEADER_SIZE + n;
    handed_ += frames * HEADER_SIZE + n;
    schedule_write();
    return true;
  }

  void queue_frame(const Header& h, const std::uint8_t* payload = nullptr, std::size_t len = 0) {
    std::uint8_t* at = out_.grow(HEADER_SIZE + len);
    encode_header(h, at);
    if (len > 0)
      std::memcpy(at + HEADER_SIZE, payload, len);
    queued_ += HEADER_SIZE + len;
    schedule_write();
  }

  // A frame the peer's input calls for; counted until the transport has taken it.
  void queue_reply(const Header& h) {
    queue_frame(h);
    owed_replies_.push_back(queued_);
  }

  void protocol_error(const char* what) {
    OSTRELD_WARN("yamux", "protocol error; closing connection", core::LogField{"error", what});
    close_with(YamuxError::protocol(what), GoAwayCode::ProtocolError);
  }

  void close_with(YamuxError reason, std::optional<GoAwayCode> go_away) {
    if (state_ != State::Open)
      return;
    if (go_away) {
      queue_frame(Header{PROTOCOL_VERSION, std::uint8_t(FrameType::GoAway), 0, 0,
                         static_cast<std::uint32_t>(*go_away)});
    }
    state_ = State::Closed;
    close_reason_ = std::move(reason);
    cur_.reset();
    auto streams = std::move(streams_);
    streams_.clear();
    window_total_ = 0;
    for (auto& [id, st] : streams) {
      st->conn_closed = true;
      st->in_map = false;
      st->counted_unacked = false;
      if (st->reader && st->buffered() == 0)
        complete_reader(*st,
                        st->remote_closed ? eof_err() : make_err(asio::error::connection_aborted));
      if (st->writer) {
        auto w = std::move(*st->writer);
        st->writer.reset();
        complete_deferred(std::move(w.op), make_err(asio::error::broken_pipe), std::size_t{0});
      }
      if (!config_.read_after_close) {
        st->rbuf = {};
        st->rpos = 0;
      }
    }
    unacked_ = 0;
    resume_io();
    wake_driver();
  }

  auto async_read(asio::mutable_buffer b) {
    return asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buf) {
          transport_->async_read_some(buf, Transport::Handler(std::move(handler)));
        },
        asio::as_tuple(asio::use_awaitable), b);
  }
  static asio::awaitable<void> read_loop(std::shared_ptr<ConnImpl> self) {
    co_await self->run_reader();
  }

  asio::awaitable<void> wait(asio::steady_timer& timer) {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> run_reader() {
    while (state_ == State::Open) {
      if (input_blocked()) {
        co_await wait(reader_wake_);
        continue;
      }
      if (rpos_ < rend_) {
        rpos_ +=
            parser_.feed(std::span<const std::uint8_t>(rbuf_.get() + rpos_, rend_ - rpos_), *this);
        complete_touched();
        continue;
      }
      rpos_ = rend_ = 0;
      auto [ec, n] = co_await async_read(asio::buffer(rbuf_.get(), READ_BUFFER_SIZE));
      if (state_ != State::Open)
        break;
      if (ec) {
        if (ec == asio::error::eof) {
          OSTRELD_DEBUG("yamux", "transport ended");
          close_with(YamuxError::closed(), std::nullopt);
        } else {
          OSTRELD_DEBUG("yamux", "transport read failed", core::LogField{"error", ec.message()});
          close_with(YamuxError::io(ec.message()), std::nullopt);
        }
        break;
      }
      rend_ = n;
    }
    reader_done_ = true;
    finish();
  }

  // The writer hands everything queued to the transport in one write at a time. It is started
  // from the strand's queue (deferred) whenever frames are queued or input resumes, so all the
  // frames queued in one turn go out together, and without waking another thread: a writer
  // parked on a timer was woken through the runtime's shared queue, which handed every write
  // burst to another thread.
  void schedule_write() {
    if (write_scheduled_ || writing_ || writer_done_)
      return;
    write_scheduled_ = true;
    asio::defer(strand_, [self = shared_from_this()] {
      self->write_scheduled_ = false;
      self->start_write();
    });
  }

  void start_write() {
    while (!writing_ && !writer_done_) {
      if (out_.empty() || (state_ == State::Open && paused())) {
        // Frames handed to the transport without the queue are flushed once the turn that
        // wrote them is over, and before the transport closes.
        if (transport_->buffers_writes() && handed_ > written_) {
          if (!flush_handed())
            return;
          continue;
        }
        if (state_ != State::Open && out_.empty())
          end_writer();
        return;
      }
      writing_ = true;
      swap(out_, wbuf_);
      out_.clear();
      wbuf_piece_ = asio::const_buffer(wbuf_.data(), wbuf_.size());
      const std::span<const asio::const_buffer> piece(&wbuf_piece_, 1);
      // A transport that takes the bytes at once (room in its outgoing buffer) is written to
      // here and now: its completion would be one more trip through the strand's queue, and
      // with the flush after it two of the few a small frame's round trip is made of.
      if (!transport_->try_write(piece)) {
        transport_->async_write(
            piece, Transport::Handler(asio::bind_executor(
                       strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                         self->on_written(ec);
                       })));
        return;
      }
      if (!written(error_code{}))
        return;
    }
  }

  void on_written(error_code ec) {
    if (written(ec))
      start_write();
  }

  // The write of `wbuf_` is done: the next step is the flush (started here, false) or the next
  // write (true).
  bool written(error_code ec) {
    writing_ = false;
    handed_ += wbuf_.size();
    wbuf_.clear();
    if (ec) {
      OSTRELD_DEBUG("yamux", "transport write failed", core::LogField{"error", ec.message()});
      close_with(YamuxError::io(ec.message()), std::nullopt);
      end_writer();
      return false;
    }
    if (!transport_->buffers_writes())
      bytes_out(handed_);
    if (state_ == State::Open && out_.size() < config_.write_high_water) {
      for (auto& [id, st] : streams_) {
        if (st->writer)
          try_write(*st);
      }
    }
    // A transport that buffers is flushed once nothing more can be written: the frames of one
    // burst (every stream's writes of this turn, their window updates) leave in one network
    // write, and nothing stays behind while input is paused.
    const bool more = !out_.empty() && !(state_ == State::Open && input_blocked());
    if (transport_->buffers_writes() && !more && handed_ > written_)
      return flush_handed();
    return true;
  }

  // Flushes what was handed to the transport and not yet flushed, if the socket takes it at
  // once: false when there was nothing to flush or it did not.
  bool try_flush_handed() {
    if (handed_ == written_ || !transport_->try_flush())
      return false;
    bytes_out(handed_);
    return true;
  }

  // Flushes what the transport holds (its callers have handed it bytes): done at once (true), or
  // started and finishing in `on_flushed` (false).
  bool flush_handed() {
    if (try_flush_handed())
      return true;
    writing_ = true;
    transport_->async_flush(Transport::Handler(asio::bind_executor(
        strand_, [self = shared_from_this(), upto = handed_](error_code fec, std::size_t) {
          self->on_flushed(fec, upto);
        })));
    return false;
  }

  void on_flushed(error_code ec, std::uint64_t upto) {
    writing_ = false;
    if (ec) {
      OSTRELD_DEBUG("yamux", "transport write failed", core::LogField{"error", ec.message()});
      close_with(YamuxError::io(ec.message()), std::nullopt);
      end_writer();
      return;
    }
    bytes_out(upto);
    start_write();
  }

  // Bytes up to `upto` are on the network: the flushes waiting for them complete.
  void bytes_out(std::uint64_t upto) {
    written_ = upto;
    while (!flushers_.empty() && flushers_.front().first <= written_) {
      complete_deferred(std::move(flushers_.front().second), error_code{});
      flushers_.pop_front();
    }
    const bool replies_blocked = owed_replies_.size() > MAX_OWED_REPLIES;
    while (!owed_replies_.empty() && owed_replies_.front() <= written_)
      owed_replies_.pop_front();
    if (replies_blocked && !input_blocked())
      reader_wake_.cancel();
  }

  void end_writer() {
    if (writer_done_)
      return;
    writer_done_ = true;
    for (auto& f : flushers_)
      complete_deferred(std::move(f.second), make_err(asio::error::broken_pipe));
    flushers_.clear();
    out_.clear();
    // Ends the reader's outstanding read as well.
    transport_->close();
    finish();
  }

  void finish() {
    if (!reader_done_ || !writer_done_)
      return;
    ready_.clear();
    waker_ = nullptr;
  }

  std::unique_ptr<Transport> transport_;
  asio::any_io_executor executor_;
  core::Strand strand_;
  Mode mode_;
  Config config_;
  State state_ = State::Open;
  std::optional<YamuxError> close_reason_;
  std::uint32_t next_id_;
  std::size_t unacked_ = 0;
  bool open_blocked_ = false;
  std::atomic<std::uint64_t> next_token_{1};
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  // The receive windows (`window_max`) of the streams in `streams_` together.
  std::uint64_t window_total_ = 0;
  // Our Ping in flight (its id is `ping_id_`), and the last round trip it measured (zero: none
  // yet).
  std::optional<Clock::time_point> ping_sent_;
  std::uint32_t ping_id_ = 0;
  Clock::duration rtt_ = Clock::duration::zero();
  std::deque<std::shared_ptr<StreamState>> ready_;
  std::function<void()> waker_;

  asio::steady_timer reader_wake_;
  bool reader_done_ = false;
  bool writer_done_ = false;
  bool writing_ = false;
  bool write_scheduled_ = false;
  // The one buffer of the write in progress (`wbuf_`).
  asio::const_buffer wbuf_piece_;

  FrameParser parser_;
  // Left unwritten until bytes arrive: an idle connection's reads touch only the pages its small
  // frames land in, not the whole buffer (zeroing it made it resident for the connection's life).
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::shared_ptr<StreamState> cur_;
  std::uint16_t cur_flags_ = 0;
  // Payload bytes of the current frame not yet delivered to `cur_`.
  std::uint32_t cur_left_ = 0;

  ByteBuffer out_;
  ByteBuffer wbuf_;
  // Streams whose pending read got bytes in the current input batch.
  std::vector<std::shared_ptr<StreamState>> touched_;
  std::uint64_t queued_ = 0;
  // Handed to the transport, and (after its flush, when it buffers) on the network.
  std::uint64_t handed_ = 0;
  std::uint64_t written_ = 0;
  std::deque<std::pair<std::uint64_t, DoneOp>> flushers_;
  // Where each reply not yet handed to the transport ends, in `queued_` counts.
  std::deque<std::uint64_t> owed_replies_;
};

}  // namespace detail

// ---- Stream ----

Stream::Stream(std::shared_ptr<detail::ConnImpl> conn, std::shared_ptr<detail::StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)), executor_(conn_->executor()) {}

Stream::Stream(Stream&& other) noexcept
    : conn_(std::move(other.conn_)),
      state_(std::move(other.state_)),
      executor_(std::move(other.executor_)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

Stream::~Stream() {
  release();
}

void Stream::release() {
  if (!state_)
    return;
  auto strand = conn_->strand();
  asio::dispatch(strand, [c = std::move(conn_), s = std::move(state_)] { c->stream_dropped(s); });
}

std::uint32_t Stream::id() const {
  return state_ ? state_->id : 0;
}

void Stream::start_read(asio::mutable_buffer buffer, IoOp op) {
  if (!state_) {
    return complete_deferred(
        std::move(op), asio::error::make_error_code(asio::error::bad_descriptor), std::size_t{0});
  }
  const auto token =
      conn_->watch_cancellation(asio::get_associated_cancellation_slot(op.handler), state_, true);
  asio::dispatch(conn_->strand(),
                 [c = conn_, s = state_, buffer, op = std::move(op), token]() mutable {
                   c->stream_read(s, buffer, std::move(op), token);
                 });
}

void Stream::start_write(asio::const_buffer buffer, IoOp op) {
  if (!state_) {
    return complete_deferred(
        std::move(op), asio::error::make_error_code(asio::error::bad_descriptor), std::size_t{0});
  }
  const auto token =
      conn_->watch_cancellation(asio::get_associated_cancellation_slot(op.handler), state_, false);
  asio::dispatch(conn_->strand(),
                 [c = conn_, s = state_, buffer, op = std::move(op), token]() mutable {
                   c->stream_write(s, buffer, std::move(op), token);
                 });
}

void Stream::start_flush(DoneOp op, bool fin) {
  if (!state_) {
    return complete_deferred(std::move(op),
                             asio::error::make_error_code(asio::error::bad_descriptor));
  }
  asio::dispatch(conn_->strand(), [c = conn_, s = state_, op = std::move(op), fin]() mutable {
    c->stream_flush(s, std::move(op), fin);
  });
}

std::size_t Stream::try_read_some(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  const std::size_t n = state_ && conn_->strand().running_in_this_thread()
                            ? conn_->stream_try_read(*state_, buffer)
                            : 0;
  ec = n > 0 ? boost::system::error_code{} : asio::error::make_error_code(asio::error::would_block);
  return n;
}

std::size_t Stream::try_write_some(asio::const_buffer buffer, boost::system::error_code& ec) {
  const std::size_t n = state_ && conn_->strand().running_in_this_thread()
                            ? conn_->stream_try_write(*state_, buffer)
                            : 0;
  ec = n > 0 ? boost::system::error_code{} : asio::error::make_error_code(asio::error::would_block);
  return n;
}

void Stream::push() {
  if (state_ && conn_->strand().running_in_this_thread())
    conn_->push();
}

void Stream::reset() {
  if (!state_)
    return;
  asio::dispatch(conn_->strand(), [c = conn_, s = state_] { c->stream_reset(s); });
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<Transport> transport, Mode mode, Config config)
    : impl_(std::make_shared<detail::ConnImpl>(std::move(transport), mode, config)) {
  impl_->start();
}

Connection::~Connection() {
  auto strand = impl_->strand();
  asio::dispatch(strand, [c = std::move(impl_)] {
    c->set_waker(nullptr);
    c->close();
  });
}

const core::Strand& Connection::strand() const {
  return impl_->strand();
}
Connection::OutboundResult Connection::poll_new_outbound() {
  return impl_->poll_new_outbound();
}
Connection::InboundResult Connection::poll_next_inbound() {
  return impl_->poll_next_inbound();
}
void Connection::set_waker(std::function<void()> waker) {
  impl_->set_waker(std::move(waker));
}
void Connection::close() {
  impl_->close();
}
std::size_t Connection::num_streams() const {
  return impl_->num_streams();
}
bool Connection::is_closed() const {
  return impl_->is_closed();
}

}  // namespace ostreld::yamux
