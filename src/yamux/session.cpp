/*
 * Runs one Yamux connection over a transport, serialized on a strand. A receive coroutine reads
 * into a fixed buffer and feeds it to the frame parser, with the session itself as the visitor;
 * its handlers turn headers into stream state, payload deliveries and close steps. A writer
 * reports back through `on_room`, `on_replies_sent`, `on_failed` and `on_ended`. Inbound streams
 * wait in `ready_` until an accept takes them, and accepts are served from the strand's queue
 * rather than in the middle of a parse. `close_with` acts only the first time, aborting every
 * stream and bounding the shutdown with a timer; `Connection` is the public handle that forwards
 * to the shared `Session`.
 */
#include "session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "ostreld/core/assert.hpp"
#include "ostreld/core/log.hpp"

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
  // Returned only for a `kind_` value outside the cases above.
  return "connection is closed";
}

namespace detail {

namespace {
constexpr std::size_t READ_BUFFER_SIZE = 256 * 1024;

// The connection runs on the transport's own strand when the transport has one (a WebSocket's):
// the two then share one queue, and the transport can tell that a call comes from its strand and
// take a step without waiting. A transport on a plain executor gets a new strand on it.
core::Strand connection_strand(const asio::any_io_executor& ex) {
  // `target` gives a pointer only when the executor's underlying type is exactly `core::Strand`;
  // the connection then shares that strand.
  if (const auto* strand = ex.target<core::Strand>())
    return *strand;
  // The connection's handlers would run beside, not inside, a strand of another kind.
  OSTRELD_ASSERT(ex.target<asio::strand<asio::any_io_executor>>() == nullptr,
                 "yamux: the transport's strand must be a core::Strand");
  return core::make_strand(ex);
}

// A waiting accept is a handler the session holds, not one the execution context queued, so the
// context's shutdown would not destroy it; and the coroutine behind it often holds the connection
// and so the session. This service drops the accepts of every live session at that shutdown,
// before the context destroys its own handlers, so no such cycle outlives the context.
class WaitingAccepts final : public asio::execution_context::service {
 public:
  // Asio looks services up by this static id in `use_service`.
  static inline asio::execution_context::id id;

  explicit WaitingAccepts(asio::execution_context& context) : service(context) {}

  void add(Session* session) {
    // Sessions of one execution context may register and unregister from different threads, so the
    // set is guarded.
    std::lock_guard lock(mutex_);
    sessions_.insert(session);
  }
  void remove(Session* session) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
  }

 private:
  void shutdown() override {
    std::list<Session::AcceptOp> dropped;
    {
      std::lock_guard lock(mutex_);
      // `take_accepts` moves each session's ops out and empties its list, so nothing is destroyed
      // while the lock is held.
      for (Session* session : sessions_)
        dropped.splice(dropped.end(), session->take_accepts());
    }
    // Destroyed without the lock: a session they kept alive leaves the set as it goes.
    dropped.clear();
  }

  std::mutex mutex_;
  std::unordered_set<Session*> sessions_;
};

WaitingAccepts& waiting_accepts(const asio::any_io_executor& ex) {
  // One `WaitingAccepts` per execution context, created on first use.
  return asio::use_service<WaitingAccepts>(asio::query(ex, asio::execution::context));
}

Config normalized(Config c) {
  // A zero split size becomes 16 KiB; every other field is kept as given.
  if (c.split_send_size == 0)
    c.split_send_size = 16 * 1024;
  return c;
}
}  // namespace

// Each initializer reads an earlier member: `executor_` comes from `transport_`, `strand_` from
// `executor_`, the timers and `writer_` run on `strand_`, and `writer_` takes `config_`. Clients
// number streams 1, 3, 5 and servers 2, 4, 6.
Session::Session(std::unique_ptr<Transport> transport, MuxMode mode, Config config)
    : transport_(std::move(transport)),
      executor_(transport_->get_executor()),
      strand_(connection_strand(executor_)),
      mode_(mode),
      config_(normalized(config)),
      close_timer_(strand_),
      next_id_(mode == MuxMode::Client ? 1 : 2),
      reader_wake_(strand_),
      rbuf_(std::make_unique_for_overwrite<std::uint8_t[]>(READ_BUFFER_SIZE)),
      writer_(*transport_, strand_, *this, config_.write_high_water) {
  touched_.reserve(64);
  // Registered so that the context's shutdown can drop this session's waiting accepts; the
  // destructor unregisters it.
  waiting_accepts(executor_).add(this);
}

Session::~Session() {
  waiting_accepts(executor_).remove(this);
}

std::list<Session::AcceptOp> Session::take_accepts() {
  std::list<AcceptOp> ops;
  for (auto& accepter : accepters_)
    ops.push_back(std::move(accepter.op));
  accepters_.clear();
  return ops;
}

void Session::start() {
  // The coroutine holds a shared pointer, so the session lives at least as long as its receive
  // loop.
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->receive_loop(); }, asio::detached);
}

Connection::OutboundResult Session::poll_new_outbound() {
  if (state_ != State::Open)
    return YamuxError::closed();
  // Reaching the limit closes the whole connection with a Normal GoAway, not just this request.
  if (streams_.size() >= config_.max_num_streams) {
    OSTRELD_DEBUG("yamux", "maximum number of streams reached; closing connection",
                  core::LogField{"streams", std::to_string(streams_.size())});
    close_with(YamuxError::too_many_streams(), GoAwayCode::Normal);
    return YamuxError::too_many_streams();
  }
  // Too many of our SYNs still lack the peer's ACK; the caller must try again later.
  if (unacked_ >= config_.max_ack_backlog)
    return NotReady{};
  // Keeps `next_id_ += 2` from wrapping: a client handed 4294967293 moves on to 4294967295, and
  // its next call fails here.
  if (next_id_ > std::numeric_limits<std::uint32_t>::max() - 2)
    return YamuxError::no_more_stream_ids();
  std::uint32_t id = next_id_;
  next_id_ += 2;
  auto st = std::make_shared<StreamState>(id, true, config_.stream_window);
  // Counted until the peer's first ACK on this stream, which `on_stream_header` takes off again.
  ++unacked_;
  streams_.emplace(id, st);
  window_total_ += st->window_max;
  send_frame(flags::SYN, id);
  return Stream(shared_from_this(), st);
}

void Session::accept(AcceptOp op, std::uint64_t token) {
  // The token lets `cancel_accept` find this op later.
  accepters_.push_back(Accepter{std::move(op), token});
  serve_accepters();
}

void Session::cancel_accept(std::uint64_t token) {
  for (auto it = accepters_.begin(); it != accepters_.end(); ++it) {
    if (it->token == token) {
      auto op = std::move(it->op);
      accepters_.erase(it);
      // A cancelled accept completes with `operation_aborted` and an empty `Stream`.
      complete_deferred(std::move(op), make_err(asio::error::operation_aborted), Stream());
      return;
    }
  }
}

// From the strand's queue, not from inside the parser: a stream arrives in the middle of an
// input batch, and its acknowledgement follows the batch.
void Session::serve_accepters_later() {
  // `serve_scheduled_` merges any number of requests into one deferred call.
  if (serve_scheduled_ || accepters_.empty())
    return;
  serve_scheduled_ = true;
  asio::defer(strand_, [self = shared_from_this()] {
    self->serve_scheduled_ = false;
    self->serve_accepters();
  });
}

void Session::serve_accepters() {
  while (!accepters_.empty()) {
    if (!ready_.empty()) {
      auto st = std::move(ready_.front());
      ready_.pop_front();
      // Emptying the queue calls `resume_input`, which wakes the receive loop if it is parked and
      // schedules the writer.
      if (ready_.empty())
        resume_input();
      // A stream that was reset or aborted before it was accepted is still handed out, but gets no
      // ACK.
      if (st->phase.live())
        send_frame(flags::ACK, st->id);
      auto op = std::move(accepters_.front().op);
      accepters_.pop_front();
      complete_deferred(std::move(op), error_code{}, Stream(shared_from_this(), st));
      continue;
    }
    // While the connection is open, the remaining accepters wait for new streams.
    if (state_ == State::Open)
      return;
    const auto reason = close_reason_->get();
    // Once the connection is closed, each waiting accept fails: with eof when there is no reason
    // or it was orderly, and with `connection_aborted` otherwise.
    const bool orderly = !reason || reason->orderly();
    auto op = std::move(accepters_.front().op);
    accepters_.pop_front();
    complete_deferred(std::move(op),
                      orderly ? eof_err() : make_err(asio::error::connection_aborted), Stream());
  }
}

void Session::close() {
  if (state_ == State::Open)
    close_with(YamuxError::closed(), GoAwayCode::Normal);
}

// ---- the receive loop ----

asio::awaitable<void> Session::receive_loop() {
  while (state_ == State::Open) {
    // Parks on a timer that never expires; a `cancel` from `resume_input`, `on_replies_sent` or
    // `close_with` wakes it, and `as_tuple` stops the cancellation from throwing.
    if (input_blocked()) {
      reader_wake_.expires_at(asio::steady_timer::time_point::max());
      co_await reader_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Bytes left over after a parser pause are fed again from `rpos_` before anything new is read.
    if (rpos_ < rend_) {
      rpos_ +=
          parser_.feed(std::span<const std::uint8_t>(rbuf_.get() + rpos_, rend_ - rpos_), *this);
      complete_touched();
      continue;
    }
    // The buffer is rewound only once it is fully consumed, so each read fills it from the start.
    rpos_ = rend_ = 0;
    auto [ec, n] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                                 void(error_code, std::size_t)>(
        [this](auto handler) {
          transport_->async_read_some(asio::buffer(rbuf_.get(), READ_BUFFER_SIZE),
                                      Transport::Handler(std::move(handler)));
        },
        asio::as_tuple(asio::use_awaitable));
    // If the connection closed during the read, its result is ignored.
    if (state_ != State::Open)
      break;
    if (ec) {
      // Neither a clean end of the transport nor a read error sends a GoAway; they differ only in
      // the reason recorded.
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
  // The session finishes only once the writer has ended too.
  reader_done_ = true;
  finish();
}

ParseAction Session::on_header(const Header& h) {
  switch (h.frame_type()) {
    case FrameType::Data:
    case FrameType::WindowUpdate:
      on_stream_header(h);
      break;
    case FrameType::Ping:
      if (h.has(flags::SYN)) {
        // A ping request is answered with an ACK that echoes its opaque value.
        writer_.queue_reply(
            Header{PROTOCOL_VERSION, std::uint8_t(FrameType::Ping), flags::ACK, 0, h.length});
      } else if (h.has(flags::ACK) && ping_sent_ && h.length == ping_id_) {
        // Only an ACK carrying our outstanding ping's id counts; the round-trip time is at least
        // one clock tick.
        rtt_ = std::max(Clock::now() - *ping_sent_, Clock::duration(1));
        ping_sent_.reset();
      }
      break;
    case FrameType::GoAway:
      OSTRELD_DEBUG("yamux", "remote sent go away",
                    core::LogField{"code", std::to_string(h.length)});
      // The peer's code travels in `length`; no GoAway of our own is sent back.
      close_with(YamuxError::go_away(h.length), std::nullopt);
      break;
  }
  // Pausing stops the parser right after this header, leaving the rest of the batch in `rbuf_` for
  // a later feed.
  return (state_ != State::Open || input_blocked()) ? ParseAction::Pause : ParseAction::Continue;
}

ParseAction Session::on_payload(std::span<const std::uint8_t> piece) {
  // Bytes are kept only for a stream whose handle is alive and whose phase keeps data; otherwise
  // they are dropped and `cur_left_` is zeroed.
  if (cur_ && cur_->handle_alive && cur_->phase.keeps_data())
    deliver(*cur_, piece);
  else
    cur_left_ = 0;
  return state_ != State::Open ? ParseAction::Pause : ParseAction::Continue;
}

ParseAction Session::on_frame_end() {
  if (cur_) {
    auto st = std::move(cur_);
    cur_.reset();
    // A Data frame's close flags apply only after its whole payload, so a FIN never comes before
    // the bytes sent with it.
    apply_close_flags(*st, cur_flags_);
  }
  return (state_ != State::Open || input_blocked()) ? ParseAction::Pause : ParseAction::Continue;
}

void Session::on_error(HeaderError e) {
  // The parser stays failed after this, and the connection closes with a ProtocolError GoAway.
  protocol_error(e == HeaderError::BadVersion ? "invalid protocol version"
                                              : "invalid message type");
}

void Session::on_stream_header(const Header& h) {
  const std::uint32_t id = h.stream_id;
  // Stream id 0 belongs to the session's own frames.
  if (id == 0)
    return protocol_error("frame for stream 0");
  if (h.has(flags::SYN)) {
    if (ours(id))
      return protocol_error("peer opened a stream with a local id");
    if (streams_.contains(id))
      return protocol_error("duplicate stream");
    // Over the limit, the stream is refused with an RST and never recorded, so its frames fall to
    // the not-found branch below.
    if (streams_.size() >= config_.max_num_streams) {
      OSTRELD_DEBUG("yamux", "too many streams; resetting inbound stream",
                    core::LogField{"stream", std::to_string(id)});
      writer_.queue_reply(
          Header{PROTOCOL_VERSION, std::uint8_t(FrameType::WindowUpdate), flags::RST, id, 0});
    } else {
      auto st = std::make_shared<StreamState>(id, false, config_.stream_window);
      streams_.emplace(id, st);
      window_total_ += st->window_max;
      // Its ACK goes out when an accepter takes it, in `serve_accepters`.
      ready_.push_back(st);
      serve_accepters_later();
    }
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // A stream we reset or refused: its frames are dropped (the parser skips the payload).
    cur_.reset();
    return;
  }
  auto st = it->second;
  // Only the first ACK on one of our streams lowers the backlog.
  if (h.has(flags::ACK) && st->outbound && !st->acked) {
    st->acked = true;
    --unacked_;
  }
  if (h.frame_type() == FrameType::WindowUpdate) {
    if (h.length > 0) {
      // Summed in 64 bits: 4294967000 plus 1000 would pass the 32-bit limit, so it is refused
      // rather than wrapped.
      std::uint64_t grown = st->send_window + h.length;
      if (grown > std::numeric_limits<std::uint32_t>::max())
        return protocol_error("send window overflow");
      st->send_window = grown;
      resume_write(*st);
    }
    // A WindowUpdate has no payload, so its close flags apply at once.
    apply_close_flags(*st, h.flags);
    return;
  }
  if (h.length > 0 && st->phase.recv() == StreamPhase::Recv::FinReceived)
    return protocol_error("data after stream end");
  // For example, a 300000-byte frame against a 262144-byte window is refused.
  if (h.length > st->recv_window)
    return protocol_error("receive window exceeded");
  // The window is charged when the header arrives, before any payload.
  st->recv_window -= h.length;
  cur_ = st;
  cur_left_ = h.length;
  cur_flags_ = h.flags;
}

void Session::protocol_error(const char* what) {
  OSTRELD_WARN("yamux", "protocol error; closing connection", core::LogField{"error", what});
  close_with(YamuxError::protocol(what), GoAwayCode::ProtocolError);
}

void Session::close_with(const YamuxError& reason, std::optional<GoAwayCode> go_away) {
  // Only the first close acts; later calls change nothing.
  if (state_ != State::Open)
    return;
  if (go_away) {
    // The GoAway is queued before the writer is closed below.
    writer_.queue(Header{PROTOCOL_VERSION, std::uint8_t(FrameType::GoAway), 0, 0,
                         static_cast<std::uint32_t>(*go_away)});
  }
  state_ = State::Closed;
  close_reason_->set(reason);
  cur_.reset();
  // The loop runs over a moved-out copy, and `streams_` is cleared explicitly because a moved-from
  // map is valid but unspecified.
  auto streams = std::move(streams_);
  streams_.clear();
  window_total_ = 0;
  for (auto& [id, st] : streams) {
    // Every stream leaves at once, with the map taken above.
    (void)st->phase.connection_closed();
    end_parked_read(*st);
    st->fail_write(make_err(asio::error::broken_pipe));
    // With `read_after_close`, bytes already buffered can still be read after the close.
    if (!config_.read_after_close) {
      st->rbuf = {};
      st->rpos = 0;
    }
  }
  unacked_ = 0;
  // Wakes a parked receive loop so it sees the closed state.
  reader_wake_.cancel();
  writer_.close();
  // The pending read holds the session until the transport closes; a writer held up by a peer
  // that reads nothing would otherwise keep the connection, and its socket, for ever.
  close_timer_.expires_after(config_.close_bound);
  // Holds only a weak pointer, so the timer keeps nothing alive; after `close_bound` it closes the
  // transport if the reader or writer is still running.
  close_timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec)
      return;
    if (auto self = weak.lock(); self && !(self->reader_done_ && self->writer_done_)) {
      OSTRELD_DEBUG("yamux", "closing connection's last writes timed out; closing transport");
      self->transport_->close();
    }
  });
  // Waiting accepts are answered from the strand's queue with the close outcome.
  serve_accepters_later();
}

void Session::resume_input() {
  reader_wake_.cancel();
  writer_.schedule();
}

void Session::finish() {
  if (!reader_done_ || !writer_done_)
    return;
  close_timer_.cancel();
  // Streams that were never accepted are dropped, and every remaining accepter gets the close
  // outcome.
  ready_.clear();
  serve_accepters_later();
}

// ---- what the writer tells ----

void Session::on_room() {
  if (state_ != State::Open)
    return;
  // Once the writer has room, each stream with a parked write tries again.
  for (auto& [id, st] : streams_) {
    if (st->writer)
      resume_write(*st);
  }
}

void Session::on_replies_sent() {
  // Sent replies may unblock input, so the reader is woken only if nothing else still blocks it.
  if (!input_blocked())
    reader_wake_.cancel();
}

void Session::on_failed(error_code ec) {
  // A write failure closes the connection without a GoAway, as the transport can no longer carry
  // one.
  close_with(YamuxError::io(ec.message()), std::nullopt);
}

void Session::on_ended() {
  writer_done_ = true;
  finish();
}

}  // namespace detail

// ---- Connection ----

Connection::Connection(std::unique_ptr<Transport> transport, MuxMode mode, Config config)
    : impl_(std::make_shared<detail::Session>(std::move(transport), mode, config)) {
  // The receive loop starts as soon as the handle is built.
  impl_->start();
}

Connection::~Connection() {
  auto strand = impl_->strand();
  // The lambda takes ownership of `impl_`, so the session stays alive until `close` runs on its
  // strand.
  asio::dispatch(strand, [c = std::move(impl_)] { c->close(); });
}

const core::Strand& Connection::strand() const {
  return impl_->strand();
}
const asio::any_io_executor& Connection::executor() const {
  return impl_->executor();
}
Connection::OutboundResult Connection::poll_new_outbound() {
  return impl_->poll_new_outbound();
}
void Connection::start_accept(AcceptOp op, asio::cancellation_slot slot) {
  const auto token = impl_->watch_cancellation(slot, nullptr, false);
  // `accept` runs on the strand, so `accepters_` is only touched there.
  asio::dispatch(impl_->strand(), [c = impl_, op = std::move(op), token]() mutable {
    c->accept(std::move(op), token);
  });
}
void Connection::close() {
  impl_->close();
}
std::shared_ptr<const CloseReason> Connection::close_reason() const {
  return impl_->close_reason();
}
bool Connection::is_closed() const {
  return impl_->is_closed();
}

}  // namespace ostreld::yamux
