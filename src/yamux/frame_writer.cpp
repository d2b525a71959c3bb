#include "frame_writer.hpp"

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>

#include "ostreld/core/log.hpp"

namespace ostreld::yamux::detail {

namespace {
// Data frames of one write that may skip the queue; a write split into more is queued.
constexpr std::size_t DIRECT_FRAMES = 16;
// Replies the peer's own frames call for (Ping answers, resets of streams over the limit) that
// may wait for the transport before the connection stops reading. The write bound covers
// stream data only; without this one a peer that sends pings and reads nothing makes the
// connection queue an answer for every ping it can send.
constexpr std::size_t MAX_OWED_REPLIES = 64;
constexpr std::size_t BUFFER_SIZE = 256 * 1024;

Header data_header(std::uint32_t id, std::size_t len) {
  return Header{PROTOCOL_VERSION, std::uint8_t(FrameType::Data), 0, id,
                static_cast<std::uint32_t>(len)};
}
}  // namespace

FrameWriter::FrameWriter(Transport& transport, const core::Strand& strand, WriterOwner& owner,
                         std::size_t high_water)
    : transport_(transport),
      strand_(strand),
      owner_(owner),
      high_water_(high_water),
      buffers_(transport.buffers_writes()),
      pending_(BUFFER_SIZE),
      sending_(BUFFER_SIZE) {}

void FrameWriter::queue(const Header& h, const std::uint8_t* payload, std::size_t len) {
  std::uint8_t* at = pending_.grow(HEADER_SIZE + len);
  encode_header(h, at);
  if (len > 0)
    std::memcpy(at + HEADER_SIZE, payload, len);
  queued_ += HEADER_SIZE + len;
  schedule();
}

void FrameWriter::queue_reply(const Header& h) {
  queue(h);
  owed_replies_.push_back(queued_);
}

bool FrameWriter::replies_blocked() const {
  return owed_replies_.size() > MAX_OWED_REPLIES;
}

void FrameWriter::send_data(std::uint32_t id, const std::uint8_t* data, std::size_t n,
                            std::size_t split) {
  const std::size_t frames = (n + split - 1) / split;
  // The transport copies the payloads once, as it would have from the queue; the frames' flush
  // follows from the strand's queue, after the other writes of this turn.
  if (buffers_ && pending_.empty() && !closing_ && phase_ != Phase::Busy &&
      phase_ != Phase::Ended && frames > 0 && frames <= DIRECT_FRAMES && !owner_.holds_frames()) {
    std::array<std::uint8_t, DIRECT_FRAMES * HEADER_SIZE> headers;
    std::array<asio::const_buffer, 2 * DIRECT_FRAMES> pieces;
    for (std::size_t k = 0, off = 0; k < frames; ++k, off += split) {
      const std::size_t len = std::min(split, n - off);
      std::uint8_t* h = headers.data() + k * HEADER_SIZE;
      encode_header(data_header(id, len), h);
      pieces[2 * k] = asio::const_buffer(h, HEADER_SIZE);
      pieces[2 * k + 1] = asio::const_buffer(data + off, len);
    }
    if (hand_over(std::span<const asio::const_buffer>(pieces.data(), 2 * frames))) {
      queued_ += frames * HEADER_SIZE + n;
      handed_ += frames * HEADER_SIZE + n;
      schedule();
      return;
    }
  }
  for (std::size_t off = 0; off < n;) {
    const std::size_t len = std::min(split, n - off);
    queue(data_header(id, len), data + off, len);
    off += len;
  }
}

void FrameWriter::when_sent(DoneOp op) {
  if (sent_ >= queued_)
    return complete_deferred(std::move(op), error_code{});
  if (phase_ == Phase::Ended)
    return complete_deferred(std::move(op), make_err(asio::error::broken_pipe));
  waiters_.emplace_back(queued_, std::move(op));
}

void FrameWriter::push() {
  // Otherwise the turn's end flushes as usual: an asynchronous flush started here would send the
  // other streams' writes of this turn through the queue's copy.
  if (!closing_ && phase_ != Phase::Busy && phase_ != Phase::Ended && pending_.empty())
    (void)flush_now();
}

// The loop runs from the strand's queue (deferred), so all the frames queued in one turn go out
// together, and without waking another thread.
void FrameWriter::schedule() {
  if (phase_ != Phase::Idle)
    return;
  phase_ = Phase::Scheduled;
  asio::defer(strand_, [this, keep = owner_.keep_alive()] {
    if (phase_ == Phase::Scheduled)
      resume();
  });
}

void FrameWriter::close() {
  closing_ = true;
  schedule();
}

void FrameWriter::resume() {
  phase_ = Phase::Running;
  run();
  if (phase_ == Phase::Running)
    phase_ = Phase::Idle;
}

// The send loop: the queue whole to the transport, one write at a time; a buffering transport
// flushed once nothing more is to be written now; the end once closing and all is sent.
void FrameWriter::run() {
  while (phase_ == Phase::Running) {
    if (pending_.empty() || (!closing_ && owner_.holds_frames())) {
      // Frames that skipped the queue, or that the last write left in a buffering transport.
      if (handed_ > sent_) {
        if (!flush())
          return;
        continue;
      }
      if (closing_ && pending_.empty())
        end(true);
      return;
    }
    swap(pending_, sending_);
    pending_.clear();
    sending_piece_ = asio::const_buffer(sending_.data(), sending_.size());
    const std::span<const asio::const_buffer> piece(&sending_piece_, 1);
    if (!hand_over(piece)) {
      phase_ = Phase::Busy;
      transport_.async_write(
          piece, Transport::Handler(asio::bind_executor(
                     strand_, [this, keep = owner_.keep_alive()](error_code ec, std::size_t) {
                       phase_ = Phase::Running;
                       if (wrote(ec))
                         run();
                       if (phase_ == Phase::Running)
                         phase_ = Phase::Idle;
                     })));
      return;
    }
    if (!wrote(error_code{}))
      return;
  }
}

// The write of `sending_` is done: false when the loop stops here (a flush started, or the end).
bool FrameWriter::wrote(error_code ec) {
  handed_ += sending_.size();
  sending_.clear();
  if (ec) {
    fail(ec);
    return false;
  }
  if (!buffers_)
    sent(handed_);
  if (!closing_ && !full())
    owner_.on_room();
  // Nothing more now: a buffering transport is flushed, so the frames of one burst (every
  // stream's writes of this turn, their window updates) leave in one network write, and nothing
  // stays behind while input is paused.
  const bool more = !pending_.empty() && (closing_ || !owner_.input_blocked());
  if (buffers_ && !more && handed_ > sent_)
    return flush();
  return true;
}

// The one door out: the transport takes all of `pieces` now, after flushing what it holds if
// that is what it takes, or nothing.
bool FrameWriter::hand_over(std::span<const asio::const_buffer> pieces) {
  return transport_.send_now(pieces) || (flush_now() && transport_.send_now(pieces));
}

// Flushes what the transport holds: done at once (true), or started, the loop resuming in
// `on_flushed` (false).
bool FrameWriter::flush() {
  if (flush_now())
    return true;
  phase_ = Phase::Busy;
  transport_.async_flush(Transport::Handler(
      asio::bind_executor(strand_, [this, keep = owner_.keep_alive(), upto = handed_](
                                       error_code ec, std::size_t) { on_flushed(ec, upto); })));
  return false;
}

// Flushes what was handed and not yet flushed, if the socket takes it whole at once: false when
// there was nothing to flush or it did not.
bool FrameWriter::flush_now() {
  if (handed_ == sent_ || !transport_.try_flush())
    return false;
  sent(handed_);
  return true;
}

void FrameWriter::on_flushed(error_code ec, std::uint64_t upto) {
  phase_ = Phase::Running;
  if (ec)
    return fail(ec);
  sent(upto);
  run();
  if (phase_ == Phase::Running)
    phase_ = Phase::Idle;
}

void FrameWriter::sent(std::uint64_t upto) {
  sent_ = upto;
  while (!waiters_.empty() && waiters_.front().first <= sent_) {
    complete_deferred(std::move(waiters_.front().second), error_code{});
    waiters_.pop_front();
  }
  const bool blocked = replies_blocked();
  while (!owed_replies_.empty() && owed_replies_.front() <= sent_)
    owed_replies_.pop_front();
  if (blocked && !replies_blocked())
    owner_.on_replies_sent();
}

void FrameWriter::fail(error_code ec) {
  OSTRELD_DEBUG("yamux", "transport write failed", core::LogField{"error", ec.message()});
  owner_.on_failed(ec);
  end(false);
}

void FrameWriter::end(bool in_order) {
  if (phase_ == Phase::Ended)
    return;
  phase_ = Phase::Ended;
  for (auto& w : waiters_)
    complete_deferred(std::move(w.second), make_err(asio::error::broken_pipe));
  waiters_.clear();
  pending_.clear();
  // Ends the reader's outstanding read as well (after the transport's own closing message when
  // everything was written).
  if (in_order)
    transport_.close_gracefully();
  else
    transport_.close();
  owner_.on_ended();
}

}  // namespace ostreld::yamux::detail
