#include "ostreld/tunnel/mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <optional>
#include <variant>

namespace ostreld::tunnel {

namespace asio = boost::asio;

namespace {
constexpr std::size_t QUEUE_BOUND = 32;
// The inbound queue holds `QUEUE_BOUND` streams, and the driver's one sending end may place one
// more before it has to wait for room: 33 in all.
constexpr std::size_t INBOUND_CAPACITY = QUEUE_BOUND + 1;
using Reply = std::expected<MuxStream, TunnelError>;

/// One item of the request queue: where the driver sends its answer.
struct OpenRequest {
  core::OneShotSender<Reply> reply;
};

// What a caller's wait that was cancelled reports: the error of every cancelled stream
// operation, never a state of the connection it did not see.
TunnelError cancelled_wait() {
  return TunnelError(core::IoError::from_errno(ECANCELED));
}
}  // namespace

namespace detail {

/// What the handle and the driver share: the two bounded queues, and on the strand the connection
/// and the driver's wait for room.
struct MuxShared : std::enable_shared_from_this<MuxShared> {
  MuxShared(core::Strand s, std::unique_ptr<yamux::Connection> c)
      : strand(s),
        close_reason(c->close_reason()),
        conn(std::move(c)),
        requests_timer(s),
        room_timer(s) {}

  core::Strand strand;
  // Outlives the connection: read from any thread.
  std::shared_ptr<const yamux::CloseReason> close_reason;

  // The request queue; `request_room` holds senders waiting for room, and its mutex guards the
  // three fields below it.
  core::WaitList request_room;
  std::deque<OpenRequest> requests;
  bool requests_sender_gone = false;    // the handle is gone
  bool requests_receiver_gone = false;  // the driver ended

  // The inbound queue; `inbound_items` holds callers waiting for a stream, and its mutex guards
  // the three fields below it.
  core::WaitList inbound_items;
  std::deque<MuxStream> inbound;
  bool inbound_sender_gone = false;    // the driver ended
  bool inbound_receiver_gone = false;  // the handle is gone

  // On the strand: the connection until the driver ends; the wake-ups of the loop that answers
  // requests and of the driver's wait for room in the inbound queue.
  std::unique_ptr<yamux::Connection> conn;
  asio::steady_timer requests_timer;
  bool requests_woken = false;
  asio::steady_timer room_timer;
  bool room_woken = false;
  bool waiting_for_room = false;

  /// From any thread: a request was queued, room was made, or the handle is gone.
  void wake() {
    asio::post(strand, [self = shared_from_this()] {
      self->requests_woken = true;
      self->requests_timer.cancel();
      self->room_woken = true;
      self->room_timer.cancel();
    });
  }
};

}  // namespace detail

namespace {

// Waits on `timer` unless `woken` was set since the last wait.
asio::awaitable<void> wait_for(asio::steady_timer& timer, bool& woken) {
  if (!woken) {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  woken = false;
}

void answer(yamux::Connection& conn, OpenRequest& request) {
  auto& reply = request.reply;
  auto outcome = conn.poll_new_outbound();
  if (auto* s = std::get_if<yamux::Stream>(&outcome)) {
    // A requester that stopped waiting gets nothing: the stream is dropped here.
    reply.send(Reply(std::move(*s)));
  } else if (auto* e = std::get_if<yamux::YamuxError>(&outcome)) {
    reply.send(std::unexpected(TunnelError::mux(e->to_string())));
  } else {
    reply.send(std::unexpected(TunnelError::mux("outbound stream limit reached; retry")));
  }
}

// Answers open requests one at a time as they come, beside the driver on its strand, until the
// driver ends. Once the connection is over the driver ends as soon as it learns so, unless it
// waits for room in the inbound queue: the requests still queued are then dropped by it, not
// answered.
asio::awaitable<void> answer_requests(std::shared_ptr<detail::MuxShared> sh) {
  while (sh->conn) {
    std::optional<OpenRequest> request;
    if (sh->waiting_for_room || !sh->conn->is_closed()) {
      std::lock_guard lock(sh->request_room.mutex());
      if (!sh->requests.empty()) {
        request.emplace(std::move(sh->requests.front()));
        sh->requests.pop_front();
        sh->request_room.notify_one();
      }
    }
    if (request) {
      answer(*sh->conn, *request);
      continue;
    }
    co_await wait_for(sh->requests_timer, sh->requests_woken);
  }
}

// While the inbound queue is full the driver accepts nothing, so the connection, once one more
// stream waits in it, moves no frame for any stream until a caller takes one.
bool inbound_has_room(detail::MuxShared& sh) {
  std::lock_guard lock(sh.inbound_items.mutex());
  return sh.inbound_receiver_gone || sh.inbound.size() < INBOUND_CAPACITY;
}

void place_inbound(detail::MuxShared& sh, MuxStream s) {
  std::optional<MuxStream> dropped;
  std::lock_guard lock(sh.inbound_items.mutex());
  if (!sh.inbound_receiver_gone && sh.inbound.size() < INBOUND_CAPACITY) {
    sh.inbound.push_back(std::move(s));
    sh.inbound_items.notify_one();
  } else {
    dropped.emplace(std::move(s));
  }
}

// Accepts the peer's streams into the inbound queue until the connection ends, with
// `answer_requests` beside it. The end of the connection, an error included, reaches no caller:
// streams see it through their own reads and writes.
asio::awaitable<void> mux_driver(std::shared_ptr<detail::MuxShared> sh) {
  asio::co_spawn(sh->strand, answer_requests(sh), asio::detached);
  for (;;) {
    if (!inbound_has_room(*sh)) {
      sh->waiting_for_room = true;
      // Requests left for the driver's end are answered after all while it waits.
      sh->requests_woken = true;
      sh->requests_timer.cancel();
      co_await wait_for(sh->room_timer, sh->room_woken);
      sh->waiting_for_room = false;
      continue;
    }
    auto [ec, stream] = co_await sh->conn->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec)
      break;
    place_inbound(*sh, std::move(stream));
  }
  sh->conn.reset();
  sh->requests_timer.cancel();
  std::deque<OpenRequest> unanswered;
  {
    std::lock_guard lock(sh->request_room.mutex());
    sh->requests_receiver_gone = true;
    unanswered = std::move(sh->requests);
    sh->requests.clear();
    sh->request_room.notify_all();
  }
  // Dropping the reply slots tells their callers the request was dropped.
  unanswered.clear();
  {
    std::lock_guard lock(sh->inbound_items.mutex());
    sh->inbound_sender_gone = true;
    sh->inbound_items.notify_all();
  }
}

}  // namespace

Mux::Mux(std::unique_ptr<yamux::Transport> transport, MuxMode mode, yamux::Config config) {
  auto conn = std::make_unique<yamux::Connection>(std::move(transport), mode, config);
  auto strand = conn->strand();
  shared_ = std::make_shared<detail::MuxShared>(strand, std::move(conn));
  driver_ = core::spawn_on(strand, mux_driver(shared_));
}

boost::asio::any_io_executor Mux::executor() const {
  return core::runtime_executor(shared_->strand);
}

void Mux::close() const {
  asio::dispatch(shared_->strand, [sh = shared_] {
    if (sh->conn)
      sh->conn->close();
  });
}

std::optional<yamux::YamuxError> Mux::close_reason() const {
  return shared_->close_reason->get();
}

Mux::~Mux() {
  {
    std::lock_guard lock(shared_->request_room.mutex());
    shared_->requests_sender_gone = true;
  }
  std::deque<MuxStream> dropped;
  {
    std::lock_guard lock(shared_->inbound_items.mutex());
    shared_->inbound_receiver_gone = true;
    dropped = std::move(shared_->inbound);
    shared_->inbound.clear();
  }
  dropped.clear();
  shared_->wake();
  // The driver runs on: its handle is only detached.
  driver_.detach();
}

asio::awaitable<std::expected<MuxStream, TunnelError>> Mux::open_stream() const {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = core::make_oneshot<Reply>();
  {
    std::unique_lock lock(shared_->request_room.mutex());
    for (;;) {
      if (shared_->requests_receiver_gone)
        co_return std::unexpected(TunnelError::mux("mux driver gone"));
      if (shared_->requests.size() < QUEUE_BOUND) {
        shared_->requests.push_back(OpenRequest{std::move(tx)});
        break;
      }
      auto [ec] =
          co_await shared_->request_room.async_wait(lock, ex, asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return std::unexpected(cancelled_wait());
      lock.lock();
    }
  }
  shared_->wake();
  auto reply = co_await rx.receive();
  if (!reply && reply.error() == core::OneShotError::Cancelled)
    co_return std::unexpected(cancelled_wait());
  if (!reply)
    co_return std::unexpected(TunnelError::mux("mux driver dropped open request"));
  co_return std::move(*reply);
}

asio::awaitable<std::expected<MuxStream, TunnelError>> Mux::accept_inbound() const {
  auto ex = co_await asio::this_coro::executor;
  auto guard = co_await inbound_lock_.lock();
  if (!guard)
    co_return std::unexpected(cancelled_wait());
  std::unique_lock lock(shared_->inbound_items.mutex());
  for (;;) {
    if (!shared_->inbound.empty()) {
      bool was_full = shared_->inbound.size() >= INBOUND_CAPACITY;
      MuxStream s = std::move(shared_->inbound.front());
      shared_->inbound.pop_front();
      lock.unlock();
      if (was_full)
        shared_->wake();
      co_return s;
    }
    if (shared_->inbound_sender_gone) {
      co_return std::unexpected(TunnelError::mux("connection closed before inbound stream"));
    }
    auto [ec] =
        co_await shared_->inbound_items.async_wait(lock, ex, asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return std::unexpected(cancelled_wait());
    lock.lock();
  }
}

}  // namespace ostreld::tunnel
