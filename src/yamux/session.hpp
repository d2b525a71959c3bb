#pragma once
// The engine's connection: the streams, the receive loop that takes frames apart, and the frame
// writer that sends. Private to the engine; `session.cpp` holds the connection's own work,
// `stream.cpp` the stream operations.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "frame_writer.hpp"
#include "ostreld/yamux/connection.hpp"
#include "ostreld/yamux/frame.hpp"
#include "stream_state.hpp"

namespace ostreld::yamux::detail {

/// One Yamux connection; everything but `watch_cancellation` runs on `strand()`.
class Session final : public std::enable_shared_from_this<Session>, public WriterOwner {
 public:
  using AcceptOp = Connection::AcceptOp;

  Session(std::unique_ptr<Transport> transport, MuxMode mode, Config config);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  /// Starts the receive loop.
  void start();

  const core::Strand& strand() const { return strand_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // ---- the connection's own interface ----

  Connection::OutboundResult poll_new_outbound();
  void accept(AcceptOp op, std::uint64_t token);
  /// The accepts that wait, handed over without completing them; for the context's shutdown.
  std::list<AcceptOp> take_accepts();
  void close();
  const std::shared_ptr<CloseReason>& close_reason() const { return close_reason_; }
  bool is_closed() const { return state_ != State::Open; }

  // ---- stream operations (stream.cpp) ----

  /// On the caller's side, before its operation moves to the strand: a caller's cancellation
  /// slot may only be touched where the caller emits it, and the caller's strand is not the
  /// connection's. A cancellation ends the operation of the returned token on the strand, if it
  /// still runs. `st` is null for an accept.
  std::uint64_t watch_cancellation(asio::cancellation_slot slot, std::shared_ptr<StreamState> st,
                                   bool read);
  void stream_read(const std::shared_ptr<StreamState>& st, asio::mutable_buffer buffer, IoOp op,
                   std::uint64_t token);
  void stream_write(const std::shared_ptr<StreamState>& st, asio::const_buffer buffer, IoOp op,
                    std::uint64_t token);
  std::size_t stream_read_now(StreamState& st, asio::mutable_buffer buffer);
  std::size_t stream_write_now(StreamState& st, asio::const_buffer buffer);
  void stream_flush(const std::shared_ptr<StreamState>& st, DoneOp op, bool fin);
  void stream_reset(const std::shared_ptr<StreamState>& st);
  void stream_dropped(const std::shared_ptr<StreamState>& st);
  void push() { writer_.push(); }

  // ---- the frame parser's visitor (session.cpp) ----

  ParseAction on_header(const Header& h);
  ParseAction on_payload(std::span<const std::uint8_t> piece);
  ParseAction on_frame_end();
  void on_error(HeaderError e);

  // ---- what the writer asks and tells ----

  std::shared_ptr<WriterOwner> keep_alive() override { return shared_from_this(); }
  bool holds_frames() const override { return !ready_.empty(); }
  bool input_blocked() const override { return !ready_.empty() || writer_.replies_blocked(); }
  void on_room() override;
  void on_replies_sent() override;
  void on_failed(error_code ec) override;
  void on_ended() override;

 private:
  enum class State : std::uint8_t { Open, Closed };
  struct Accepter {
    AcceptOp op;
    std::uint64_t token;
  };

  // session.cpp
  asio::awaitable<void> receive_loop();
  void on_stream_header(const Header& h);
  bool ours(std::uint32_t id) const { return (id % 2 == 1) == (mode_ == MuxMode::Client); }
  void serve_accepters_later();
  void serve_accepters();
  void cancel_accept(std::uint64_t token);
  void protocol_error(const char* what);
  void close_with(const YamuxError& reason, std::optional<GoAwayCode> go_away);
  void resume_input();
  void finish();

  // stream.cpp
  void apply_close_flags(StreamState& st, std::uint16_t f);
  void act(StreamState& st, StreamPhase::Step step);
  void leave(StreamState& st);
  void end_with_reset(StreamState& st, StreamPhase::Step step);
  void end_parked_read(StreamState& st);
  void fail_pending(StreamState& st, error_code ec);
  void complete_reader(StreamState& st, error_code ec);
  void complete_touched();
  void deliver(StreamState& st, std::span<const std::uint8_t> piece);
  std::size_t take_buffered(StreamState& st, asio::mutable_buffer buffer);
  void maybe_window_update(StreamState& st);
  void grow_window(StreamState& st, Clock::time_point now);
  void resume_write(StreamState& st);
  std::size_t send_data(StreamState& st, asio::const_buffer buffer);
  void send_frame(std::uint16_t flags, std::uint32_t id) {
    writer_.queue(Header{PROTOCOL_VERSION, std::uint8_t(FrameType::WindowUpdate), flags, id, 0});
  }

  std::unique_ptr<Transport> transport_;
  asio::any_io_executor executor_;
  core::Strand strand_;
  MuxMode mode_;
  Config config_;
  State state_ = State::Open;
  // Why the connection ended; shared with readers on other threads (`Connection::close_reason`).
  std::shared_ptr<CloseReason> close_reason_ = std::make_shared<CloseReason>();
  // Closes the transport under a closing connection whose last writes do not end within
  // `Config::close_bound`.
  asio::steady_timer close_timer_;
  std::uint32_t next_id_;
  // Our streams in `streams_` the peer has not acknowledged yet.
  std::size_t unacked_ = 0;
  std::atomic<std::uint64_t> next_token_{1};
  // The live streams, and only those: a stream leaves once its phase is no longer live.
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  // The receive windows (`window_max`) of the streams in `streams_` together.
  std::uint64_t window_total_ = 0;
  // Our Ping in flight (its id is `ping_id_`), and the last round trip it measured (zero: none
  // yet).
  std::optional<Clock::time_point> ping_sent_;
  std::uint32_t ping_id_ = 0;
  Clock::duration rtt_ = Clock::duration::zero();
  // Streams the peer opened, not yet accepted, and the accepts that wait for one.
  std::deque<std::shared_ptr<StreamState>> ready_;
  // A list: a cancelled accept leaves from the middle, and a parked operation does not move.
  std::list<Accepter> accepters_;
  bool serve_scheduled_ = false;

  asio::steady_timer reader_wake_;
  bool reader_done_ = false;
  bool writer_done_ = false;
  YamuxFrameParser parser_;
  // Left unwritten until bytes arrive: an idle connection's reads touch only the pages its small
  // frames land in, not the whole buffer (zeroing it would make it resident for the
  // connection's life).
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::shared_ptr<StreamState> cur_;
  std::uint16_t cur_flags_ = 0;
  // Payload bytes of the current frame not yet delivered to `cur_`.
  std::uint32_t cur_left_ = 0;
  // Streams whose pending read got bytes in the current input batch.
  std::vector<std::shared_ptr<StreamState>> touched_;

  FrameWriter writer_;
};

}  // namespace ostreld::yamux::detail
