// A stream's operations: reads from its receive buffer, writes within its send window, FIN and
// RST, its windows' credit, and the `Stream` handle that reaches them from any thread.

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ostreld/core/assert.hpp"
#include "session.hpp"

namespace ostreld::yamux {

namespace detail {

namespace {
constexpr std::size_t MAX_WRITE_CHUNK = 256 * 1024;
}  // namespace

std::uint64_t Session::watch_cancellation(asio::cancellation_slot slot,
                                          std::shared_ptr<StreamState> st, bool read) {
  const std::uint64_t token = next_token_.fetch_add(1, std::memory_order_relaxed);
  if (!slot.is_connected())
    return token;
  slot.assign(
      [self = weak_from_this(), st = std::move(st), token, read](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none)
          return;
        auto c = self.lock();
        if (!c)
          return;
        asio::post(c->strand_, [c, st, token, read] {
          if (!st)
            return c->cancel_accept(token);
          if (read) {
            if (st->reader && st->reader->token == token)
              c->complete_reader(*st, make_err(asio::error::operation_aborted));
            return;
          }
          if (st->writer && st->writer->token == token)
            st->fail_write(make_err(asio::error::operation_aborted));
        });
      });
  return token;
}

void Session::stream_read(const std::shared_ptr<StreamState>& st, asio::mutable_buffer buffer,
                          IoOp op, std::uint64_t token) {
  if (st->reader)
    return complete_deferred(std::move(op), make_err(asio::error::in_progress), std::size_t{0});
  if (st->buffered() > 0) {
    std::size_t n = take_buffered(*st, buffer);
    complete_deferred(std::move(op), error_code{}, n);
    maybe_window_update(*st);
    return;
  }
  if (auto end = st->phase.read_end())
    return complete_deferred(std::move(op), end, std::size_t{0});
  if (buffer.size() == 0)
    return complete_deferred(std::move(op), error_code{}, std::size_t{0});
  st->reader.emplace(StreamState::Read{buffer, std::move(op), token});
}

void Session::stream_write(const std::shared_ptr<StreamState>& st, asio::const_buffer buffer,
                           IoOp op, std::uint64_t token) {
  if (st->writer)
    return complete_deferred(std::move(op), make_err(asio::error::in_progress), std::size_t{0});
  if (auto ec = st->phase.write_error())
    return complete_deferred(std::move(op), ec, std::size_t{0});
  if (buffer.size() == 0)
    return complete_deferred(std::move(op), error_code{}, std::size_t{0});
  st->writer.emplace(StreamState::Write{buffer, std::move(op), token});
  resume_write(*st);
}

std::size_t Session::stream_read_now(StreamState& st, asio::mutable_buffer buffer) {
  if (st.reader || buffer.size() == 0 || st.buffered() == 0)
    return 0;
  const std::size_t n = take_buffered(st, buffer);
  maybe_window_update(st);
  return n;
}

std::size_t Session::stream_write_now(StreamState& st, asio::const_buffer buffer) {
  if (st.writer || buffer.size() == 0 || st.phase.write_error())
    return 0;
  return send_data(st, buffer);
}

void Session::stream_flush(const std::shared_ptr<StreamState>& st, DoneOp op, bool fin) {
  if (fin) {
    if (auto ec = st->phase.shutdown_error())
      return complete_deferred(std::move(op), ec);
    const auto step = st->phase.shutdown();
    if (step.send != StreamPhase::Signal::None)
      st->fail_write(make_err(asio::error::shut_down));
    act(*st, step);
  }
  writer_.when_sent(std::move(op));
}

void Session::stream_reset(const std::shared_ptr<StreamState>& st) {
  if (st->phase.end() != StreamPhase::End::Reset)
    end_with_reset(*st, st->phase.reset());
}

// What the peer learns of a stream let go is the phase's to say (`StreamPhase::release`).
void Session::stream_dropped(const std::shared_ptr<StreamState>& st) {
  st->handle_alive = false;
  fail_pending(*st, make_err(asio::error::operation_aborted));
  st->rbuf = {};
  st->rpos = 0;
  act(*st, st->phase.release());
}

void Session::apply_close_flags(StreamState& st, std::uint16_t f) {
  if ((f & flags::RST) != 0) {
    if (st.phase.end() != StreamPhase::End::Reset)
      end_with_reset(st, st.phase.rst_received());
    return;
  }
  if ((f & flags::FIN) != 0) {
    const auto step = st.phase.fin_received();
    end_parked_read(st);
    act(st, step);
  }
}

// Sends the frame a transition asks for and takes the stream out of the map when it leaves.
// Only a live stream sends, and a live stream means an open connection.
void Session::act(StreamState& st, StreamPhase::Step step) {
  switch (step.send) {
    case StreamPhase::Signal::None:
      break;
    case StreamPhase::Signal::Fin:
      send_frame(flags::FIN, st.id);
      break;
    case StreamPhase::Signal::Rst:
      send_frame(flags::RST, st.id);
      break;
  }
  if (step.leaves)
    leave(st);
}

void Session::leave(StreamState& st) {
  if (st.outbound && !st.acked)
    --unacked_;
  window_total_ -= st.window_max;
  streams_.erase(st.id);
}

// A reset drops what is unread and ends both operations at once.
void Session::end_with_reset(StreamState& st, StreamPhase::Step step) {
  st.rbuf = {};
  st.rpos = 0;
  fail_pending(st, make_err(asio::error::connection_reset));
  act(st, step);
}

// A parked read with nothing buffered ends once the phase gives reads an end.
void Session::end_parked_read(StreamState& st) {
  if (!st.reader || st.buffered() > 0)
    return;
  if (auto end = st.phase.read_end())
    complete_reader(st, end);
}

void Session::fail_pending(StreamState& st, error_code ec) {
  if (st.reader)
    complete_reader(st, ec);
  st.fail_write(ec);
}

// Ends the pending read: with the bytes it already holds when there are any (the error then
// comes with the next read), else with `ec`.
void Session::complete_reader(StreamState& st, error_code ec) {
  auto r = std::move(*st.reader);
  st.reader.reset();
  if (r.filled > 0) {
    complete_deferred(std::move(r.op), error_code{}, r.filled);
  } else {
    complete_deferred(std::move(r.op), ec, std::size_t{0});
  }
}

// At the end of an input batch: completes the reads that got bytes in it.
void Session::complete_touched() {
  for (auto& st : touched_) {
    if (st->reader && st->reader->filled > 0) {
      complete_reader(*st, {});
      maybe_window_update(*st);
    }
  }
  touched_.clear();
}

void Session::deliver(StreamState& st, std::span<const std::uint8_t> piece) {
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

std::size_t Session::take_buffered(StreamState& st, asio::mutable_buffer buffer) {
  std::size_t n = std::min(buffer.size(), st.buffered());
  std::memcpy(buffer.data(), st.rbuf.data() + st.rpos, n);
  st.rpos += n;
  if (st.rpos == st.rbuf.size()) {
    st.rbuf.clear();
    st.rpos = 0;
  }
  return n;
}

void Session::maybe_window_update(StreamState& st) {
  if (!st.phase.takes_credit())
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
  writer_.queue(Header{PROTOCOL_VERSION, std::uint8_t(FrameType::WindowUpdate), 0, st.id,
                       static_cast<std::uint32_t>(delta)});
  // The round trip is measured while data flows, so it counts the queues the data waits in.
  if (!ping_sent_) {
    ping_sent_ = now;
    writer_.queue(
        Header{PROTOCOL_VERSION, std::uint8_t(FrameType::Ping), flags::SYN, 0, ++ping_id_});
  }
}

// Half the window was used up within two round trips of the last credit: the window, not the
// reader, holds the sender back, so it doubles, up to the per-stream cap and within the
// connection's budget. A reader that falls behind gives credit late and keeps its window, and
// no window grows before a round trip is measured (never, with a peer that leaves our Ping
// unanswered: only one is ever in flight).
void Session::grow_window(StreamState& st, Clock::time_point now) {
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

// The parked write takes what the send window and the writer's queue take now; it completes once
// that is something, or fails once the stream can no longer be written.
void Session::resume_write(StreamState& st) {
  if (!st.writer)
    return;
  if (auto ec = st.phase.write_error())
    return st.fail_write(ec);
  const std::size_t n = send_data(st, st.writer->buffer);
  if (n == 0)
    return;
  auto w = std::move(*st.writer);
  st.writer.reset();
  complete_deferred(std::move(w.op), error_code{}, n);
}

// Frames what the send window and the writer's queue take of `buffer` now.
std::size_t Session::send_data(StreamState& st, asio::const_buffer buffer) {
  if (st.send_window == 0 || writer_.full())
    return 0;
  const std::size_t n = std::min<std::size_t>(
      {buffer.size(), static_cast<std::size_t>(st.send_window), MAX_WRITE_CHUNK});
  writer_.send_data(st.id, static_cast<const std::uint8_t*>(buffer.data()), n,
                    config_.split_send_size);
  st.send_window -= n;
  return n;
}

}  // namespace detail

// ---- Stream ----

Stream::Stream(std::shared_ptr<detail::Session> conn, std::shared_ptr<detail::StreamState> state)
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
    return detail::complete_deferred(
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
    return detail::complete_deferred(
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
    return detail::complete_deferred(std::move(op),
                                     asio::error::make_error_code(asio::error::bad_descriptor));
  }
  asio::dispatch(conn_->strand(), [c = conn_, s = state_, op = std::move(op), fin]() mutable {
    c->stream_flush(s, std::move(op), fin);
  });
}

std::size_t Stream::read_some_now(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  const std::size_t n = state_ && conn_->strand().running_in_this_thread()
                            ? conn_->stream_read_now(*state_, buffer)
                            : 0;
  ec = n > 0 ? boost::system::error_code{} : asio::error::make_error_code(asio::error::would_block);
  return n;
}

std::size_t Stream::write_some_now(asio::const_buffer buffer, boost::system::error_code& ec) {
  const std::size_t n = state_ && conn_->strand().running_in_this_thread()
                            ? conn_->stream_write_now(*state_, buffer)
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

}  // namespace ostreld::yamux
