#include "ostreld/ostreld/data_streams.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ostreld/core/async.hpp"
#include "ostreld/core/clock.hpp"
#include "ostreld/core/error.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/tunnel/frame_io.hpp"
#include "ostreld/tunnel/frame_reader.hpp"
#include "ostreld/wsproto/control.hpp"
#include "ostreld/wsproto/open_stream.hpp"

namespace ostreld {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::DaemonError;
using core::LogField;
using wsproto::Frame;
using wsproto::FrameKind;

constexpr std::string_view TARGET = core::SUPERVISOR_LOG_TARGET;

// How long a finished stream waits for the relay to end its side before it is dropped.
constexpr auto LINGER = std::chrono::seconds(5);

Frame close_frame(std::uint32_t stream) {
  return Frame{{stream, FrameKind::Close}, {}};
}

// The workspace's socket is non-blocking: each read or write is tried at once and waits only when
// the socket has nothing (or no room), so a ready operation never moves the stream's work to
// another thread. The wait is the read or write itself: a readiness wait (`async_wait`) would
// register the socket with epoll again each time and report the other direction ready at once.

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// At most the bytes `into` holds from the server (one read, scattered over its buffers), as soon
// as there are any; (eof, 0) at its end.
template <class Buffers>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_ready(
    tcp::socket& from, const Buffers& into) {
  boost::system::error_code ec;
  const std::size_t n = from.read_some(into, ec);
  if (!would_block(ec))
    co_return std::tuple{ec, n};
  co_return co_await from.async_read_some(into, asio::as_tuple(asio::use_awaitable));
}

// All of `pieces` to the server in as few writes as the socket takes; the bytes written so far
// with the first failure (a write that accepts nothing is one). `pieces` is used up.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(
    tcp::socket& to, std::span<asio::const_buffer> pieces) {
  std::size_t done = 0;
  std::size_t first = 0;
  for (;;) {
    while (first < pieces.size() && pieces[first].size() == 0)
      ++first;
    if (first == pieces.size())
      co_return std::tuple{boost::system::error_code{}, done};
    boost::system::error_code ec;
    std::size_t n = to.write_some(pieces.subspan(first), ec);
    if (would_block(ec)) {
      std::tie(ec, n) =
          co_await to.async_write_some(pieces.subspan(first), asio::as_tuple(asio::use_awaitable));
    }
    if (!ec && n == 0)
      co_return std::tuple{boost::system::error_code(asio::error::broken_pipe), done};
    done += n;
    while (n > 0) {
      const std::size_t take = std::min(n, pieces[first].size());
      pieces[first] += take;
      n -= take;
      if (pieces[first].size() == 0)
        ++first;
    }
    if (ec)
      co_return std::tuple{ec, done};
  }
}

// All of `bytes` to the stream: queued at once as far as its send window and the connection's
// queue take them (no trip through the connection's queue for the write's completion), the rest
// by a write that waits. False when the stream failed.
asio::awaitable<bool> write_stream(tunnel::MuxStream& to, asio::const_buffer bytes) {
  while (bytes.size() > 0) {
    boost::system::error_code ec;
    const std::size_t n = to.write_some_now(bytes, ec);
    if (n == 0) {
      auto [wec, written] =
          co_await asio::async_write(to, bytes, asio::as_tuple(asio::use_awaitable));
      co_return !wec;
    }
    bytes += n;
  }
  co_return true;
}

using InboundFrames = tunnel::FrameReader<tunnel::MuxStream>;
// The data path takes what a stream already holds without a trip through its executor.
static_assert(tunnel::reader_detail::ReadsAtOnce<tunnel::MuxStream>);

// Relay to workspace: Data payloads go to the server as they arrive; Close, the end of the
// stream or any failure ends the server's input.
//
// The payloads of the Data frames that one read of the stream brought in whole go to the server
// together, in one write, straight from the reader's buffer. The frames before a Close, a bad
// frame or the end are still written.
asio::awaitable<void> relay_to_workspace(InboundFrames& in, tcp::socket& to) {
  std::vector<asio::const_buffer> payloads;
  for (;;) {
    auto batch = co_await in.read_batch();
    if (!batch || batch->empty())
      break;
    payloads.clear();
    std::size_t total = 0;
    bool stop = false;
    for (const wsproto::FrameView& frame : *batch) {
      if (frame.header.kind == FrameKind::Close) {
        stop = true;
        break;
      }
      if (frame.header.kind == FrameKind::Data && !frame.payload.empty()) {
        payloads.emplace_back(frame.payload.data(), frame.payload.size());
        total += frame.payload.size();
      }
    }
    if (!payloads.empty()) {
      auto [ec, n] = co_await write_all(to, payloads);
      if (ec || n != total)
        break;
    }
    if (stop)
      break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Workspace to relay: what one read brings becomes Data frames at once, without waiting to fill
// the buffer; the server's end of output (or a read failure) becomes one Close frame.
//
// Each Data frame is built in place (the stream's Data prefix, byte for byte what `write_frame`
// sends, then its payload behind it) and goes out without a flush, held back only by the
// connection's bound on queued bytes. One read scatters into the payload slots of up to
// `BATCH_FRAMES` frames, so a server that keeps the socket full costs one system call per batch,
// and every frame of a batch but its last is full; a read that did not fill its first frame is a
// trickle of small messages, each of which goes out on its own.
asio::awaitable<void> workspace_to_relay(tcp::socket& from, tunnel::MuxStream& to,
                                         std::uint32_t stream) {
  const wsproto::DataPrefix prefix(stream);
  const std::size_t slot = prefix.size() + PROXY_BUFFER_BYTES;
  // Pages past the first frame are touched only when the server sends that fast.
  auto frames = std::make_unique_for_overwrite<std::uint8_t[]>(slot * BATCH_FRAMES);
  std::memset(frames.get(), 0, slot);
  std::array<asio::mutable_buffer, BATCH_FRAMES> payloads;
  for (std::size_t k = 0; k < BATCH_FRAMES; ++k)
    payloads[k] = asio::buffer(frames.get() + k * slot + prefix.size(), PROXY_BUFFER_BYTES);
  for (;;) {
    auto [ec, n] = co_await read_ready(from, payloads);
    const bool ended = ec || n == 0;
    // The slots fill in order, so the frames lie end to end: each full one is followed at once
    // by the next one's prefix.
    std::size_t used = 0;
    for (std::size_t left = ended ? 0 : n; left > 0;) {
      const std::size_t take = std::min(left, PROXY_BUFFER_BYTES);
      prefix.write(frames.get() + used, take);
      used += prefix.size() + take;
      left -= take;
    }
    if (used > 0 && !co_await write_stream(to, asio::buffer(frames.get(), used)))
      co_return;
    // One short read: the server has nothing more for now, and its client is most likely waiting
    // for this message. A read that filled a frame or more is bulk data and leaves with the
    // turn's other writes.
    if (used > 0 && used < slot)
      to.push();
    if (ended) {
      const Frame close = close_frame(stream);
      (void)co_await tunnel::write_frame(to, close);
      co_return;
    }
  }
}

// How serving a stream ended when it did not end well: with an error to log, or cancelled (the
// session stops its streams), which ends it silently.
using Failure = std::variant<DaemonError, core::Cancelled>;
using Served = std::expected<void, Failure>;

Served failed(DaemonError error) {
  return std::unexpected(Failure(std::move(error)));
}

Served cancelled() {
  return std::unexpected(Failure(core::Cancelled{}));
}

asio::awaitable<Served> proxy(tunnel::MuxStream& stream, InboundFrames& in, std::uint32_t number,
                              std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  tcp::endpoint server(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted)
    co_return cancelled();
  if (ec) {
    co_return failed(
        DaemonError::context("connect workspace server on 127.0.0.1:" + std::to_string(port),
                             tunnel::io_error_from(ec).to_string()));
  }
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  // The stream allows one read and one write at a time, and both directions run on this
  // handler's strand, so each direction uses it directly.
  using namespace asio::experimental::awaitable_operators;
  co_await (relay_to_workspace(in, socket) && workspace_to_relay(socket, stream, number));
  co_return Served{};
}

asio::awaitable<Served> serve(tunnel::MuxStream& stream, const std::string& version,
                              const std::shared_ptr<WorkspaceTable>& table,
                              std::int64_t session_up) {
  // One reader for all of the relay's frames: the Open frame's read may already hold the
  // first Data frames.
  InboundFrames in(stream);
  auto first = co_await in.read();
  if (!first) {
    if (tunnel::is_cancelled(first.error()))
      co_return cancelled();
    co_return failed(
        DaemonError::context("recv data-stream open frame", first.error().to_string()));
  }
  if (!*first)
    co_return Served{};
  const Frame& open = **first;
  if (open.header.kind != FrameKind::Open) {
    co_return failed(DaemonError::other("data stream did not open with an Open frame (got " +
                                        std::string(open.header.kind.debug_name()) + ")"));
  }
  auto request = wsproto::OpenStream::from_json(open.payload);
  if (!request)
    co_return failed(DaemonError::context("decode OpenStream", request.error().to_string()));
  const std::uint32_t number = open.header.stream;
  // A relay that encodes frames as we do sends each Data frame of this stream with the header we
  // would write for it, which the reader then takes apart without the JSON reader.
  in.expect_data_of(number);
  const std::string workspace = request->workspace.to_string();
  const std::string& channel = request->channel;

  if (channel == "health") {
    wsproto::HealthResponse reply{true, version,
                                  health_uptime_secs(core::now_unix_secs(), session_up)};
    std::string text = reply.to_json();
    Frame frame{{number, FrameKind::Data}, std::vector<std::uint8_t>(text.begin(), text.end())};
    if (auto sent = co_await tunnel::write_frame(stream, frame); !sent) {
      if (tunnel::is_cancelled(sent.error()))
        co_return cancelled();
      co_return failed(DaemonError::context("send HealthResponse", sent.error().to_string()));
    }
    OSTRELD_DEBUG(TARGET, "served health on data stream", LogField{"workspace", workspace});
    co_return Served{};
  }

  if (channel == "ws" || channel == "http" || channel == "file") {
    std::optional<std::uint16_t> port;
    {
      auto locked = co_await table->lock();
      if (!locked)
        co_return cancelled();
      if (auto it = (*locked)->find(request->workspace); it != (*locked)->end())
        port = it->second.port;
    }
    if (!port) {
      OSTRELD_WARN(TARGET, "data stream for unknown/closed workspace; closing",
                   LogField{"workspace", workspace});
      const Frame close = close_frame(number);
      (void)co_await tunnel::write_frame(stream, close);
      co_return Served{};
    }
    OSTRELD_DEBUG(TARGET, "proxying data stream to workspace", LogField{"workspace", workspace},
                  LogField{"channel", channel}, LogField{"port", std::to_string(*port)});
    co_return co_await proxy(stream, in, number, *port);
  }

  OSTRELD_WARN(TARGET, "unknown data channel; closing", LogField{"channel", channel},
               LogField{"workspace", workspace});
  const Frame close = close_frame(number);
  (void)co_await tunnel::write_frame(stream, close);
  co_return Served{};
}

// Ends our side with FIN and waits (bounded) for the relay to end its own before the stream is
// dropped. Dropping a stream the relay has not closed resets it, and a reset makes the peer
// discard frames it has received but not yet read: the health reply or the final Close frame.
// A relay still sending when the wait is over gets that reset, and its writes fail at once.
asio::awaitable<void> linger(tunnel::MuxStream& stream) {
  auto [shut] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  if (shut)
    co_return;
  auto drain = [&stream]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 4096> sink{};
    for (;;) {
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, LINGER);
  using namespace asio::experimental::awaitable_operators;
  co_await (drain() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace

std::uint64_t health_uptime_secs(std::int64_t now, std::int64_t session_up) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(now, session_up, &diff))
    diff = session_up < 0 ? std::numeric_limits<std::int64_t>::max()
                          : std::numeric_limits<std::int64_t>::min();
  return diff < 0 ? 0 : static_cast<std::uint64_t>(diff);
}

asio::awaitable<void> handle_data_stream(tunnel::MuxStream stream, std::string version,
                                         std::shared_ptr<WorkspaceTable> table,
                                         std::int64_t session_up) {
  auto served = co_await serve(stream, version, table, session_up);
  if (!served) {
    const auto* error = std::get_if<DaemonError>(&served.error());
    if (error == nullptr)
      co_return;
    OSTRELD_WARN(TARGET, "data stream handler error", LogField{"error", error->to_string()});
  }
  co_await linger(stream);
}

asio::awaitable<void> accept_data_streams(std::shared_ptr<tunnel::Mux> mux,
                                          std::shared_ptr<WorkspaceTable> table,
                                          std::shared_ptr<core::TaskGroup> streams,
                                          std::string version, std::int64_t session_up) {
  // Handlers run on their stream's connection strand when the connection has one (over the
  // WebSocket it does): the stream's operations, the workspace's socket and the multiplexer then
  // share one queue on the connection's thread, and a stream operation is taken at once instead
  // of crossing from one strand to another and back. Otherwise a handler gets a strand of its
  // own on the context of its stream's connection.
  for (;;) {
    auto stream = co_await mux->accept_inbound();
    if (!stream) {
      // The group takes no more members once the session stops its streams: the accept that
      // failed then was the stop's, with the connection still open.
      if (streams->is_closed())
        co_return;
      OSTRELD_DEBUG(TARGET, "data-stream accept ended (mux closed)",
                    LogField{"error", stream.error().to_string()});
      co_return;
    }
    const auto ex = stream->get_executor();
    auto handler = handle_data_stream(std::move(*stream), version, table, session_up);
    const auto* strand = ex.target<core::Strand>();
    if (!(strand != nullptr ? streams->enter(*strand, std::move(handler))
                            : streams->enter(ex, std::move(handler))))
      co_return;
  }
}

}  // namespace ostreld
