// The RFC 6455 framing of a client connection as one byte stream, over `WsConnection`: reads
// moved between the connection and `WsReader`, the writer, which masks frames into the outgoing
// buffer, and the completions of both. All state is the connection strand's.

#include "ostreld/tunnel/ws_bytes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostreld/core/assert.hpp"
#include "ostreld/core/async.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/tunnel/ws_frame.hpp"
#include "ostreld/tunnel/ws_reader.hpp"
#include "ostreld/yamux/connection.hpp"
#include "ws_connection.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Written messages stay in the outgoing buffer until a flush or until it holds more than this.
constexpr std::size_t WRITE_BUFFER = 128 * 1024;

bool is_closed(const error_code& ec) {
  return ec == WsErrc::connection_closed || ec == WsErrc::already_closed;
}

// Whether the caller runs on the adapter's strand (the multiplexer's own strand stands on it), so
// it may take the steps that need no waiting itself.
bool on_strand(const asio::any_io_executor& strand) {
  const auto* s = strand.target<core::Strand>();
  return s != nullptr && s->running_in_this_thread();
}

// Finishes an operation that is already done. Always deferred, never run inline: an operation
// that completes at once (bytes already buffered) would otherwise nest the caller's next
// operation inside this one, without bound. Deferred rather than posted: the completion is the
// continuation of the caller's own work, so it stays queued on this thread instead of waking
// another one (a wake-up per operation cost more than the operation).
template <typename Handler, typename... Args>
void finish_deferred(const asio::any_io_executor& strand, Handler handler, Args... args) {
  asio::defer(strand, [handler = std::move(handler), ... args = args]() mutable {
    asio::dispatch(asio::append(std::move(handler), args...));
  });
}

}  // namespace

struct WsBytes::Impl {
  Impl(asio::any_io_executor s, std::unique_ptr<WsConnection> c, WsLimits lim)
      : strand(std::move(s)), conn(std::move(c)), reader(lim), idle(strand) {}

  asio::any_io_executor strand;
  std::unique_ptr<WsConnection> conn;

  // ---- Reading

  WsReader reader;
  bool close_received = false;
  // A failure of a connection read, reported once the bytes before it are handed out.
  error_code read_failure;
  // The read waiting for the connection (its number; 0 for none), and what cancels it.
  std::atomic<std::uint64_t> reads_started{0};
  std::uint64_t waiting = 0;
  asio::cancellation_signal cancel_wait;

  // ---- Writing

  // Encoded frames not yet handed to the network, and the batch being written.
  OverwrittenBytes pending;
  OverwrittenBytes sending;
  bool writing = false;
  // Waits for the writer of the moment; cancelled when it is done.
  asio::steady_timer idle;
  error_code write_error;
  bool close_sent = false;
  // The Pong owed for the most recent Ping, not yet queued: one at most, however many Pings
  // come while a write is blocked (RFC 6455 section 5.5.3 lets a Pong answer only the latest).
  std::array<std::uint8_t, ws::MAX_CONTROL_PAYLOAD> owed_pong{};
  std::size_t owed_pong_size = 0;
  bool pong_owed = false;

  std::array<std::uint8_t, 256> mask_pool{};
  std::size_t mask_used = mask_pool.size();

  // ---- The reader

  // One read waiting for the connection.
  struct ReadOp {
    asio::mutable_buffer buffer;
    IoHandler handler;
    std::uint64_t id = 0;
    bool cancellable = false;
  };

  // A Ping owes a Pong, a Close is answered. Whether the reply is to be written out now (no
  // writer is at work to take it along).
  bool answer(const WsReader::Step& s) {
    if (s.opcode == ws::PING) {
      std::memcpy(owed_pong.data(), s.payload.data(), s.payload.size());
      owed_pong_size = s.payload.size();
      pong_owed = true;
    } else {
      close_received = true;
      // The reply RFC 6455 section 5.5.1 asks for: the same status code, no reason.
      if (!close_sent) {
        close_sent = true;
        // Nothing follows a Close, so an owed Pong goes before it.
        queue_owed_pong();
        queue_frame(ws::CLOSE, s.payload.first(std::min<std::size_t>(s.payload.size(), 2)));
      }
    }
    return !writing;
  }

  // The end of a read that `reader` finished: its count, the end of the stream, or a failure.
  std::optional<std::tuple<error_code, std::size_t>> outcome(const WsReader::Step& s) {
    switch (s.kind) {
      case WsReader::Kind::served:
        return std::tuple{error_code{}, s.n};
      case WsReader::Kind::end:
        return std::tuple{error_code(asio::error::eof), std::size_t{0}};
      case WsReader::Kind::failed:
        return std::tuple{make_error_code(s.error), std::size_t{0}};
      case WsReader::Kind::read:
        if (!read_failure)
          return std::nullopt;
        {
          reader.end();
          error_code ec = std::exchange(read_failure, error_code{});
          if (is_end_of_connection(ec) || is_closed(ec))
            ec = asio::error::eof;
          return std::tuple{ec, std::size_t{0}};
        }
      case WsReader::Kind::control:
        break;
    }
    return std::nullopt;
  }

  // Takes what arrived for `s`.
  void arrived(const WsReader::Step& s, error_code ec, std::size_t n) {
    reader.arrived(s, n);
    if (ec)
      read_failure = ec;
    else if (n == 0)
      read_failure = asio::error::eof;
  }

  // Reading has two paths and one rule between them. A read runs the reader on the strand over
  // what is buffered. When that serves it (the message at hand, a binary message whose frames
  // are all in the read-ahead, the end of the stream, a frame that breaks a rule), the read
  // completes from the buffer, deferred when it was started on the strand so never inline.
  // Otherwise it waits: the connection is read into the room the reader names (or a Pong or a
  // Close reply is written out), and the reader runs again on each arrival until it serves the
  // read. The choice rests on the adapter's state alone, never on how the read was started or
  // awaited; a caller's cancellation reaches the read only while it waits.
  static void run_read(const std::shared_ptr<Impl>& self, ReadOp op, bool at_once) {
    Impl& me = *self;
    for (;;) {
      const WsReader::Step s =
          me.reader.step({static_cast<std::uint8_t*>(op.buffer.data()), op.buffer.size()});
      if (auto out = me.outcome(s)) {
        me.waiting = 0;
        const auto [ec, n] = *out;
        if (at_once)
          return finish_deferred(me.strand, std::move(op.handler), ec, n);
        return asio::dispatch(asio::append(std::move(op.handler), ec, n));
      }
      if (s.kind == WsReader::Kind::control && !me.answer(s))
        continue;
      me.waiting = op.id;
      const auto slot = op.cancellable ? me.cancel_wait.slot() : asio::cancellation_slot{};
      if (s.kind == WsReader::Kind::control) {
        asio::co_spawn(
            me.strand,
            [self]() -> asio::awaitable<error_code> {
              co_await core::cancellation_as_value();
              co_return co_await self->write_out();
            },
            asio::bind_cancellation_slot(
                slot, [self, op = std::move(op)](const std::exception_ptr& e, error_code) mutable {
                  if (e)
                    core::fatal("an exception escaped the WebSocket adapter");
                  resume(self, std::move(op));
                }));
        return;
      }
      WsConnection& conn = *me.conn;
      if (conn.tls) {
        auto got = conn.tls->read(s.into);
        // What reading made (a key update's answer) leaves at once; a flush under way takes it
        // along.
        if (!conn.flushing_tls() && conn.tls->output_pending()) {
          asio::co_spawn(
              me.strand,
              [self]() -> asio::awaitable<void> { (void)co_await self->conn->flush_tls(); },
              asio::detached);
        }
        if (got) {
          me.arrived(s, std::get<0>(*got), std::get<1>(*got));
          continue;
        }
        const auto room = conn.tls->incoming_room();
        if (room.empty())
          core::fatal("the TLS layer's incoming buffer is full");
        conn.tcp.async_read_some(
            asio::buffer(room),
            asio::bind_cancellation_slot(
                slot, [self, op = std::move(op)](error_code ec, std::size_t n) mutable {
                  if (auto failure = self->conn->tls->take_incoming(ec, n))
                    self->read_failure = failure;
                  resume(self, std::move(op));
                }));
        return;
      }
      auto then = asio::bind_cancellation_slot(
          slot, [self, s, op = std::move(op)](error_code ec, std::size_t n) mutable {
            self->arrived(s, ec, n);
            resume(self, std::move(op));
          });
      if (conn.stream)
        conn.stream->async_read_some(asio::buffer(s.into),
                                     yamux::Transport::Handler(std::move(then)));
      else
        conn.tcp.async_read_some(asio::buffer(s.into), std::move(then));
      return;
    }
  }

  static void resume(const std::shared_ptr<Impl>& self, ReadOp op) {
    if (op.cancellable)
      self->cancel_wait.slot().clear();
    run_read(self, std::move(op), false);
  }

  void cancel_read(std::uint64_t id, asio::cancellation_type type) {
    if (waiting == id)
      cancel_wait.emit(type);
  }

  // ---- The writer

  ws::MaskKey next_mask() {
    if (mask_used + 4 > mask_pool.size()) {
      if (RAND_bytes(mask_pool.data(), static_cast<int>(mask_pool.size())) != 1) {
        core::fatal("the random source failed while masking a WebSocket frame");
      }
      mask_used = 0;
    }
    ws::MaskKey key;
    std::memcpy(key.data(), mask_pool.data() + mask_used, key.size());
    mask_used += key.size();
    return key;
  }

  // Appends one masked frame to `pending`.
  void queue_frame(std::uint8_t opcode, std::span<const asio::const_buffer> pieces) {
    std::size_t total = 0;
    for (const auto& p : pieces)
      total += p.size();
    const ws::MaskKey key = next_mask();
    std::array<std::uint8_t, ws::MAX_CLIENT_HEADER> header;
    const std::size_t h = ws::write_header(header, opcode, total, key);
    const std::size_t start = pending.size();
    pending.resize(start + h + total);
    std::memcpy(pending.data() + start, header.data(), h);
    std::uint8_t* out = pending.data() + start + h;
    std::size_t offset = 0;
    for (const auto& p : pieces) {
      ws::copy_masked(out + offset, static_cast<const std::uint8_t*>(p.data()), p.size(), key,
                      offset);
      offset += p.size();
    }
  }

  void queue_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    asio::const_buffer piece(payload.data(), payload.size());
    queue_frame(opcode, std::span<const asio::const_buffer>(&piece, 1));
  }

  void queue_owed_pong() {
    if (!pong_owed)
      return;
    pong_owed = false;
    queue_frame(ws::PONG, std::span<const std::uint8_t>(owed_pong.data(), owed_pong_size));
  }

  // Hands everything queued to the network. Waits for a writer already at work (whose batch
  // may include ours).
  asio::awaitable<error_code> write_out() {
    while (writing)
      co_await idle.async_wait(use_tuple);
    if (write_error)
      co_return write_error;
    // Records a flush sealed at once may be left for the socket (`flush_now`).
    const bool sealed_left = conn->tls && conn->tls->output_pending();
    if (pending.empty() && !pong_owed && !sealed_left)
      co_return error_code{};
    writing = true;
    idle.expires_at(asio::steady_timer::time_point::max());
    error_code result;
    while (!pending.empty() || pong_owed) {
      queue_owed_pong();
      sending.swap(pending);
      pending.clear();
      auto [ec, n] = co_await conn->write(asio::buffer(sending));
      sending.clear();
      if (ec) {
        result = write_error = ec;
        break;
      }
    }
    if (!result && conn->tls && conn->tls->output_pending()) {
      if (auto ec = co_await conn->flush_tls())
        result = write_error = ec;
    }
    writing = false;
    idle.cancel();
    co_return result;
  }

  // The steps that can finish without waiting, taken on the strand by the caller itself. Each
  // operation as a coroutine of its own cost a frame, a spawn on the strand and two hand-backs,
  // for work that is a copy: a tenth of the connection thread's time for a 1 KiB round trip.

  // A write whose message fits in the outgoing buffer: queued, done. Anything else (an error to
  // report, a buffer to write out first) is the coroutine's.
  std::optional<std::size_t> send_now(std::span<const asio::const_buffer> pieces) {
    if (close_sent || write_error)
      return std::nullopt;
    std::size_t total = 0;
    for (const auto& p : pieces)
      total += p.size();
    if (pending.size() + total + ws::MAX_CLIENT_HEADER > WRITE_BUFFER)
      return std::nullopt;
    queue_frame(ws::BINARY, pieces);
    return total;
  }

  // A flush with nothing to write, or whose bytes the socket takes at once (in non-blocking
  // mode; over TLS sealed first). Whatever the socket leaves is the coroutine's to write.
  bool flush_now() {
    if (writing || write_error || pong_owed)
      return false;
    if (pending.empty())
      return true;
    const auto [taken, all] = conn->write_now(pending);
    if (all) {
      pending.clear();
      return true;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    return false;
  }

  asio::awaitable<std::tuple<error_code, std::size_t>> write(
      std::vector<asio::const_buffer> pieces) {
    co_await core::cancellation_as_value();
    if (close_sent) {
      auto code = close_received ? WsErrc::already_closed : WsErrc::send_after_closing;
      co_return std::tuple{make_error_code(code), std::size_t{0}};
    }
    if (write_error)
      co_return std::tuple{write_error, std::size_t{0}};
    std::size_t total = 0;
    for (const auto& p : pieces)
      total += p.size();
    queue_frame(ws::BINARY, pieces);
    // Messages wait in the outgoing buffer for a flush, or for the buffer to pass its bound, so
    // the multiplexer's burst of frames goes out in one write (one run of TLS records).
    if (pending.size() <= WRITE_BUFFER)
      co_return std::tuple{error_code{}, total};
    auto ec = co_await write_out();
    co_return std::tuple{ec, ec ? std::size_t{0} : total};
  }

  asio::awaitable<error_code> flush(bool close) {
    if (close && !close_sent) {
      close_sent = true;
      queue_owed_pong();
      queue_frame(ws::CLOSE, std::span<const std::uint8_t>{});
    }
    auto ec = co_await write_out();
    if (is_closed(ec))
      ec = {};
    if (ec && close) {
      OSTRELD_DEBUG("ostreld::tunnel", fmt::format("websocket close error: {}", ec.message()));
    }
    co_return ec;
  }
};

namespace {

// Carries a cancellation from the caller's slot to the write or flush coroutine on the adapter's
// strand. co_spawn's own forwarding posts a plain pointer to a signal that lives in the caller's
// slot: when the operation completes before that post runs, the caller clears its slot and the
// emit touches freed memory.
// Here the forwarder, the posted emit and the completion share the signal, so it lives until
// the last of them is done; the emit runs on the strand, where co_spawn passes it on inline.
struct ForwardCancellation {
  ForwardCancellation(std::shared_ptr<asio::cancellation_signal> s, asio::any_io_executor e)
      : signal(std::move(s)), strand(std::move(e)) {}

  void operator()(asio::cancellation_type type) {
    asio::dispatch(strand, [signal = signal, type] { signal->emit(type); });
  }

  std::shared_ptr<asio::cancellation_signal> signal;
  asio::any_io_executor strand;
};

// Carries a cancellation from the caller's slot to its read, if that read still waits, on the
// strand; the state it reaches lives as long as the forwarder.
struct ForwardReadCancellation {
  ForwardReadCancellation(std::shared_ptr<WsBytes::Impl> i, std::uint64_t n)
      : impl(std::move(i)), id(n) {}

  void operator()(asio::cancellation_type type) {
    asio::dispatch(impl->strand, [impl = impl, id = id, type] { impl->cancel_read(id, type); });
  }

  std::shared_ptr<WsBytes::Impl> impl;
  std::uint64_t id;
};

// Finishes a write or flush coroutine on the caller's own executor, deferred as
// `finish_deferred` does. A cancellation of the caller reaches the coroutine through
// ForwardCancellation.
template <typename Handler>
auto complete_on_caller(Handler handler, const asio::any_io_executor& strand) {
  auto caller = asio::get_associated_cancellation_slot(handler);
  std::shared_ptr<asio::cancellation_signal> signal;
  asio::cancellation_slot slot;
  if (caller.is_connected()) {
    signal = std::make_shared<asio::cancellation_signal>();
    slot = signal->slot();
    caller.template emplace<ForwardCancellation>(signal, strand);
  }
  return asio::bind_cancellation_slot(slot, [handler = std::move(handler), strand,
                                             signal = std::move(signal)](std::exception_ptr e,
                                                                         auto result) mutable {
    if (e)
      core::fatal("an exception escaped the WebSocket adapter");
    asio::defer(strand, [handler = std::move(handler), result = std::move(result),
                         signal = std::move(signal)]() mutable {
      std::apply([&](auto... args) { asio::dispatch(asio::append(std::move(handler), args...)); },
                 result);
    });
  });
}

}  // namespace

WsBytes::WsBytes(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsBytes WsBytes::over(std::unique_ptr<yamux::Transport> transport, WsLimits limits) {
  asio::any_io_executor strand = core::make_strand(transport->get_executor());
  auto conn = std::make_unique<WsConnection>(strand, std::move(transport));
  return WsBytes(std::make_shared<Impl>(std::move(strand), std::move(conn), limits));
}

asio::awaitable<std::expected<WsBytes, WsError>> WsBytes::open(std::string_view url,
                                                               const TlsRoots& roots,
                                                               asio::any_io_executor connection,
                                                               WsLimits limits) {
  // A strand of its own on the connection's context, not one nested in the opening task's
  // strand. The multiplexer and the data streams over this connection follow it there.
  asio::any_io_executor strand = core::make_strand(connection);
  auto opened = co_await open_connection(url, roots, strand);
  if (!opened)
    co_return std::unexpected(std::move(opened.error()));
  auto impl = std::make_shared<Impl>(std::move(strand), std::move(opened->connection), limits);
  impl->reader.preload(std::move(opened->leftover));
  co_return WsBytes(std::move(impl));
}

WsBytes::WsBytes(WsBytes&&) noexcept = default;
WsBytes& WsBytes::operator=(WsBytes&&) noexcept = default;

WsBytes::~WsBytes() {
  close();
}

void WsBytes::close() {
  if (!impl_)
    return;
  // Operations still running hold the state; closing the connection ends them.
  asio::post(impl_->strand, [impl = impl_] { impl->conn->close(); });
}

void WsBytes::close_gracefully() {
  if (!impl_)
    return;
  asio::co_spawn(
      impl_->strand,
      [impl = impl_]() -> asio::awaitable<void> {
        (void)co_await impl->flush(true);
        impl->conn->close();
      },
      asio::detached);
}

WsBytes::executor_type WsBytes::get_executor() const {
  return impl_->strand;
}

std::size_t WsBytes::buffered() const {
  return impl_->reader.buffered();
}

std::optional<std::size_t> WsBytes::send_now(std::span<const asio::const_buffer> pieces) {
  if (!on_strand(impl_->strand))
    return std::nullopt;
  return impl_->send_now(pieces);
}

bool WsBytes::try_flush() {
  return on_strand(impl_->strand) && impl_->flush_now();
}

void WsBytes::start_read(asio::mutable_buffer buffer, IoHandler handler) {
  auto impl = impl_;
  Impl::ReadOp op{.buffer = buffer, .handler = std::move(handler), .id = ++impl->reads_started};
  // Installed from the caller's own thread, as its slot requires.
  auto caller = asio::get_associated_cancellation_slot(op.handler);
  if (caller.is_connected()) {
    op.cancellable = true;
    caller.template emplace<ForwardReadCancellation>(impl, op.id);
  }
  if (on_strand(impl->strand))
    return Impl::run_read(impl, std::move(op), true);
  asio::dispatch(impl->strand, [impl, op = std::move(op)]() mutable {
    Impl::run_read(impl, std::move(op), false);
  });
}

void WsBytes::start_write(std::span<const asio::const_buffer> pieces, IoHandler handler) {
  auto impl = impl_;
  if (auto n = send_now(pieces))
    return finish_deferred(impl->strand, std::move(handler), error_code{}, *n);
  auto done = complete_on_caller(std::move(handler), impl->strand);
  asio::co_spawn(
      impl->strand,
      [impl, pieces = std::vector<asio::const_buffer>(pieces.begin(), pieces.end())]() mutable {
        return impl->write(std::move(pieces));
      },
      std::move(done));
}

void WsBytes::start_flush(bool close, DoneHandler handler) {
  auto impl = impl_;
  if (!close && try_flush())
    return finish_deferred(impl->strand, std::move(handler), error_code{});
  auto done = complete_on_caller(std::move(handler), impl->strand);
  asio::co_spawn(
      impl->strand,
      [impl, close]() -> asio::awaitable<std::tuple<error_code>> {
        co_return std::tuple{co_await impl->flush(close)};
      },
      std::move(done));
}

}  // namespace ostreld::tunnel
