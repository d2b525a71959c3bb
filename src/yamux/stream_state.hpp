#pragma once
// One stream's state inside the engine, and how its parked operations finish. Private to the
// engine: the connection's files share it, nothing outside sees it.

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ostreld/yamux/connection.hpp"
#include "ostreld/yamux/stream_phase.hpp"

namespace ostreld::yamux::detail {

using boost::system::error_code;
using IoOp = Stream::IoOp;
using DoneOp = Stream::DoneOp;
using Clock = std::chrono::steady_clock;

inline error_code make_err(asio::error::basic_errors e) {
  return asio::error::make_error_code(e);
}
inline error_code eof_err() {
  return asio::error::make_error_code(asio::error::eof);
}

/// Finishes a parked operation, never inline (as `PendingOp::complete`), but deferred: the
/// completion is the continuation of the work at hand (a frame taken in, a write queued), so it is
/// queued on this thread instead of waking another one for it. A wake-up per operation cost more
/// than the operation and moved every stream's work from thread to thread.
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

/// One stream: its phase, both windows, the bytes received and not yet read, and the one read and
/// one write that may be parked on it. Touched only on the connection's strand.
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
  // Outbound: the peer acknowledged it. A live outbound stream not yet acknowledged counts
  // toward the connection's backlog of unacknowledged streams until it is, or until it leaves.
  bool acked = false;
  // The directions and the end; the stream is in the connection's map exactly while it is live.
  StreamPhase phase;
  // A handle (or the queue of streams to accept) holds it. Apart from the phase: a handle may
  // let go in any phase, and a stream that has left may still have one.
  bool handle_alive = true;
  std::uint32_t recv_window;      // credit the peer still has
  std::uint32_t window_max;       // what credit and unread bytes together may reach; grows
  std::uint64_t send_window;      // credit we still have
  Clock::time_point last_update;  // when credit was last given (or the stream made)
  std::vector<std::uint8_t> rbuf;
  std::size_t rpos = 0;
  std::optional<Read> reader;
  std::optional<Write> writer;

  std::size_t buffered() const { return rbuf.size() - rpos; }

  /// Ends the parked write, if any, with `ec` and nothing written.
  void fail_write(error_code ec) {
    if (!writer)
      return;
    auto w = std::move(*writer);
    writer.reset();
    complete_deferred(std::move(w.op), ec, std::size_t{0});
  }
};

}  // namespace ostreld::yamux::detail
