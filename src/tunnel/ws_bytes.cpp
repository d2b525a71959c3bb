// The WebSocket client: TCP, TLS, the opening handshake and the RFC 6455 framing behind
// `WsBytes`. All operations on one connection run on that connection's strand.

#include "ostreld/tunnel/ws_bytes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "ostreld/core/assert.hpp"
#include "ostreld/core/async.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/tunnel/error.hpp"
#include "ostreld/tunnel/relay_url.hpp"
#include "ostreld/yamux/connection.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using boost::system::error_code;
using Tcp = boost::asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint8_t CONTINUATION = 0x0;
constexpr std::uint8_t TEXT = 0x1;
constexpr std::uint8_t BINARY = 0x2;
constexpr std::uint8_t CLOSE = 0x8;
constexpr std::uint8_t PING = 0x9;
constexpr std::uint8_t PONG = 0xA;

// Below this size a frame's payload is read through the read-ahead buffer; larger payloads go
// straight into the message.
constexpr std::size_t READ_AHEAD = 64 * 1024;
// Written messages stay in the outgoing buffer until a flush or until it holds more than this.
constexpr std::size_t WRITE_BUFFER = 128 * 1024;
// The most a flush hands the socket in one system call.
constexpr std::size_t SEND_PIECE = 64 * 1024;
// The longest frame header a client sends: 2 bytes, 8 of length, 4 of mask.
constexpr std::size_t MAX_FRAME_HEADER = 14;

// An allocator whose construction without a value leaves a byte as it is: the outgoing buffer
// and an incoming message grow by what is written over at once, and zeroing them first took a
// third of a download's connection thread.
template <class T>
struct OverwriteAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = OverwriteAllocator<U>;
  };
  OverwriteAllocator() = default;
  template <class U>
  explicit OverwriteAllocator(const OverwriteAllocator<U>& /*other*/) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using OverwrittenBytes = std::vector<std::uint8_t, OverwriteAllocator<std::uint8_t>>;

class WsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int value) const override {
    switch (static_cast<WsErrc>(value)) {
      case WsErrc::connection_closed:
        return "Connection closed normally";
      case WsErrc::already_closed:
        return "Trying to work with closed connection";
      case WsErrc::send_after_closing:
        return "WebSocket protocol error: Sending after closing is not allowed";
      case WsErrc::message_too_long:
        return "Space limit exceeded: Message too long";
      case WsErrc::frame_too_long:
        return "Space limit exceeded: Frame too long";
      case WsErrc::utf8:
        return "UTF-8 encoding error";
      case WsErrc::reserved_bits:
        return "WebSocket protocol error: Reserved bits are non-zero";
      case WsErrc::masked_frame:
        return "WebSocket protocol error: Received a masked frame from server";
      case WsErrc::unknown_opcode:
        return "WebSocket protocol error: Encountered invalid opcode";
      case WsErrc::fragmented_control:
        return "WebSocket protocol error: Fragmented control frame";
      case WsErrc::control_too_big:
        return "WebSocket protocol error: Control frame too big (payload must be 125 bytes or "
               "less)";
      case WsErrc::unexpected_continue:
        return "WebSocket protocol error: Continue frame but nothing to continue";
      case WsErrc::expected_fragment:
        return "WebSocket protocol error: While waiting for more fragments received: Data";
      case WsErrc::invalid_close:
        return "WebSocket protocol error: Invalid close sequence";
    }
    return "WebSocket error";
  }
};

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n)
      return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool valid_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

bool is_end_of_connection(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

bool is_closed(const error_code& ec) {
  return ec == WsErrc::connection_closed || ec == WsErrc::already_closed;
}

// TLS over the connection's socket through a BIO pair: OpenSSL reads records from and writes
// them to ring buffers of its own, and the socket reads into and writes from those buffers in
// place, so no buffer of ours stands between the socket and OpenSSL (OpenSSL still copies each
// incoming record from its ring into its record buffer). Every record a write seals goes
// into one outgoing run, which leaves in one socket write, and the socket is read in pieces of
// many records. Asio's TLS stream moves at most one record (17 KiB) per socket call: each 16 KiB
// of a burst cost its own system call and its own trip through the connection's queue, in both
// directions, on the one thread that carries the connection.
//
// One read and one write may run at once, as on the socket. Reading can make TLS output of its
// own (a key update's answer); whoever hands output to the socket first sends all there is,
// and the other waits for that to finish.
class TlsLayer {
 public:
  // What the incoming ring holds: room for several whole records (at most 16 KiB and some
  // bytes each) per socket read.
  static constexpr std::size_t INCOMING = 64 * 1024;
  // What the outgoing ring holds: a sealed piece, with room to spare for records that reading
  // makes meanwhile.
  static constexpr std::size_t OUTGOING = 128 * 1024;
  // Outgoing bytes are sealed and handed to the socket in pieces of up to this many.
  static constexpr std::size_t WRITE_PIECE = 32 * 1024;

  TlsLayer(Tcp::socket& tcp, ssl::context& context)
      : tcp_(tcp), ssl_(SSL_new(context.native_handle())), flushed_(tcp.get_executor()) {
    if (ssl_ == nullptr)
      core::fatal("OpenSSL could not make a TLS connection object");
    BIO* inner = nullptr;
    // The inner end's buffer holds what OpenSSL writes (outgoing), the network end's what the
    // socket brings (incoming).
    if (BIO_new_bio_pair(&inner, OUTGOING, &net_, INCOMING) != 1)
      core::fatal("OpenSSL could not make a BIO pair");
    SSL_set_bio(ssl_, inner, inner);
    SSL_set_connect_state(ssl_);
    // A write that `write_now` began is taken up by `write` from the same bytes, moved. The
    // record buffers (some 34 KiB) stay for the connection's life: releasing them whenever they
    // empty cost an allocation and a free per record.
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ~TlsLayer() {
    SSL_free(ssl_);
    BIO_free(net_);
  }
  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;

  SSL* native_handle() { return ssl_; }

  asio::awaitable<error_code> handshake() {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_);
      const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      const error_code failed =
          err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? error_code{} : failure(err);
      // What the step made (a hello, a finished message, an alert) goes out first.
      const error_code sent = co_await flush();
      if (failed)
        co_return failed;
      if (sent)
        co_return sent;
      if (err == SSL_ERROR_NONE)
        co_return error_code{};
      if (auto ec = co_await fill())
        co_return ec;
    }
  }

  // Opens what OpenSSL holds into `b`: nullopt when it needs more from the socket, else the
  // failure or the count of bytes (never 0).
  std::optional<std::tuple<error_code, std::size_t>> read_now(asio::mutable_buffer b) {
    const int want = static_cast<int>(std::min<std::size_t>(b.size(), 1u << 30));
    ERR_clear_error();
    const int r = SSL_read(ssl_, b.data(), want);
    if (r > 0)
      return std::tuple{error_code{}, static_cast<std::size_t>(r)};
    const int err = SSL_get_error(ssl_, r);
    // A full outgoing ring (WANT_WRITE) waits for a flush as a short input waits for a read.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
      return std::nullopt;
    if (err == SSL_ERROR_ZERO_RETURN)
      return std::tuple{error_code(asio::error::eof), std::size_t{0}};
    return std::tuple{failure(err), std::size_t{0}};
  }

  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) {
    for (;;) {
      auto got = read_now(b);
      // A flush under way sends what reading made too: it drains the ring to its end.
      if (!flushing_ && output_pending()) {
        if (auto ec = co_await flush())
          co_return std::tuple{ec, std::size_t{0}};
        // With the output gone, OpenSSL may go on without more input.
        if (!got)
          continue;
      }
      if (got)
        co_return *got;
      if (auto ec = co_await fill())
        co_return std::tuple{ec, std::size_t{0}};
    }
  }

  asio::awaitable<std::tuple<error_code, std::size_t>> write(asio::const_buffer b) {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    std::size_t done = 0;
    while (done < b.size()) {
      // Sealed and sent a piece at a time, so the first records are on their way while the
      // rest are sealed.
      const std::size_t piece = std::min(b.size() - done, WRITE_PIECE);
      ERR_clear_error();
      const int r = SSL_write(ssl_, p + done, static_cast<int>(piece));
      if (r > 0) {
        done += static_cast<std::size_t>(r);
      } else if (const int err = SSL_get_error(ssl_, r); err != SSL_ERROR_WANT_WRITE) {
        co_return std::tuple{failure(err), std::size_t{0}};
      }
      // A full outgoing ring (WANT_WRITE) is drained, and the same piece written again.
      if (auto ec = co_await flush())
        co_return std::tuple{ec, std::size_t{0}};
    }
    co_return std::tuple{error_code{}, b.size()};
  }

  // Seals `data` and hands the records to the socket without waiting (the socket is in
  // non-blocking mode), while no flush runs: how much of `data` is sealed, and whether all of
  // it is, with every sealed byte gone to the socket. What is left, a piece OpenSSL began
  // included, is `write`'s to go on with.
  std::pair<std::size_t, bool> write_now(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const std::size_t piece = std::min(data.size() - done, WRITE_PIECE);
      ERR_clear_error();
      const int r = SSL_write(ssl_, data.data() + done, static_cast<int>(piece));
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_WRITE || !send_now())
        return {done, false};
    }
    return {done, send_now()};
  }

  bool flushing() const { return flushing_; }
  bool output_pending() const { return BIO_ctrl_pending(net_) > 0; }

  // The room the socket reads into: the incoming ring's free run. OpenSSL takes all the ring
  // holds before it asks for more, so the ring is empty when it does.
  asio::mutable_buffer incoming_room() {
    char* room = nullptr;
    const int n = BIO_nwrite0(net_, &room);
    return n > 0 ? asio::buffer(room, static_cast<std::size_t>(n)) : asio::mutable_buffer{};
  }

  // Takes the outcome of a socket read into `incoming_room`: its bytes join the ring. The end of
  // the connection without the peer's close_notify is a truncated stream, as Asio reports it.
  error_code take_incoming(error_code ec, std::size_t n) {
    if (n > 0) {
      char* room = nullptr;
      if (BIO_nwrite(net_, &room, static_cast<int>(n)) != static_cast<int>(n))
        core::fatal("the TLS layer's incoming buffer refused bytes");
    }
    if (ec == asio::error::eof && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)
      return ssl::error::stream_truncated;
    return ec;
  }

  // Hands every sealed byte to the socket.
  asio::awaitable<error_code> flush() {
    while (flushing_)
      co_await flushed_.async_wait(use_tuple);
    flushing_ = true;
    flushed_.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    while (!ec) {
      char* run = nullptr;
      const int n = BIO_nread0(net_, &run);
      if (n <= 0)
        break;
      // The run stays put while it is written: OpenSSL only appends behind it.
      auto [wec, written] = co_await asio::async_write(
          tcp_, asio::buffer(run, static_cast<std::size_t>(n)), use_tuple);
      ec = wec;
      if (written > 0)
        BIO_nread(net_, &run, static_cast<int>(written));
    }
    flushing_ = false;
    flushed_.cancel();
    co_return ec;
  }

 private:
  error_code failure(int err) const {
    const unsigned long queued = ERR_get_error();
    if ((err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) && queued != 0)
      return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
    return error_code(ssl::error::unspecified_system_error);
  }

  // Hands the socket what it takes of the sealed bytes now; true when none is left.
  bool send_now() {
    for (;;) {
      char* run = nullptr;
      const int n = BIO_nread0(net_, &run);
      if (n <= 0)
        return true;
      error_code ec;
      const std::size_t written =
          tcp_.write_some(asio::buffer(run, static_cast<std::size_t>(n)), ec);
      if (written > 0)
        BIO_nread(net_, &run, static_cast<int>(written));
      if (ec)
        return false;
    }
  }

  // Reads one piece from the socket into the incoming ring.
  asio::awaitable<error_code> fill() {
    const auto room = incoming_room();
    if (room.size() == 0)
      core::fatal("the TLS layer's incoming buffer is full");
    auto [ec, n] = co_await tcp_.async_read_some(room, use_tuple);
    co_return take_incoming(ec, n);
  }

  Tcp::socket& tcp_;
  SSL* ssl_;
  // The pair's network end; the inner end is the SSL object's.
  BIO* net_ = nullptr;
  bool flushing_ = false;
  // Waits for the flush of the moment; cancelled when it is done.
  asio::steady_timer flushed_;
};

}  // namespace

const boost::system::error_category& ws_category() {
  static const WsCategory category;
  return category;
}

boost::system::error_code make_error_code(WsErrc e) {
  return {static_cast<int>(e), ws_category()};
}

struct WsBytes::Impl {
  Impl(asio::any_io_executor executor, WsLimits lim)
      // A strand of its own on the connection's thread (or the runtime), not one nested in the
      // opening task's strand. The multiplexer and the data streams over this connection follow
      // it there.
      : strand(core::make_strand(core::connection_executor(executor))),
        tcp(strand),
        idle(strand),
        limits(lim) {}

  asio::any_io_executor strand;
  Tcp::socket tcp;
  std::optional<ssl::context> tls_context;
  std::optional<TlsLayer> tls;
  // In place of the socket: a byte stream whose opening handshake is done (`WsBytes::over`).
  std::unique_ptr<yamux::Transport> raw;
  asio::const_buffer raw_piece;

  // Read-ahead of raw connection bytes, [rbegin, rend) unread.
  std::vector<std::uint8_t> rbuf;
  std::size_t rbegin = 0;
  std::size_t rend = 0;
  // The binary message being handed out and how much of it is gone. It is `current`, or, for a
  // whole message that was in the read-ahead, those bytes in place: the read-ahead then moves
  // only once the message is all handed out (every read of the connection waits for that).
  std::span<const std::uint8_t> at_hand;
  OverwrittenBytes current;
  std::size_t pos = 0;
  // The data message being assembled from its frames; its opcode, or -1 between messages.
  OverwrittenBytes message;
  int message_opcode = -1;
  bool ended = false;
  bool close_received = false;

  // A failure of a socket read made outside the coroutine, for the coroutine's next read.
  error_code read_failure;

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
  std::array<std::uint8_t, 125> owed_pong{};
  std::size_t owed_pong_size = 0;
  bool pong_owed = false;

  std::array<std::uint8_t, 256> mask_pool{};
  std::size_t mask_used = mask_pool.size();

  WsLimits limits;

  auto raw_read(asio::mutable_buffer b) {
    return asio::async_initiate<decltype(use_tuple), void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          raw->async_read_some(buffer, yamux::Transport::Handler(std::move(handler)));
        },
        use_tuple, b);
  }

  asio::awaitable<std::tuple<error_code, std::size_t>> transport_read(asio::mutable_buffer b) {
    if (read_failure)
      co_return std::tuple{std::exchange(read_failure, error_code{}), std::size_t{0}};
    if (raw)
      co_return co_await raw_read(b);
    if (tls)
      co_return co_await tls->read_some(b);
    co_return co_await tcp.async_read_some(b, use_tuple);
  }

  asio::awaitable<std::tuple<error_code, std::size_t>> transport_read_exact(
      asio::mutable_buffer b) {
    if (read_failure)
      co_return std::tuple{std::exchange(read_failure, error_code{}), std::size_t{0}};
    if (raw) {
      std::size_t done = 0;
      while (done < b.size()) {
        auto [ec, n] = co_await raw_read(b + done);
        done += n;
        if (ec)
          co_return std::tuple{ec, done};
        if (n == 0)
          co_return std::tuple{error_code(asio::error::eof), done};
      }
      co_return std::tuple{error_code{}, done};
    }
    if (tls) {
      std::size_t done = 0;
      while (done < b.size()) {
        auto [ec, n] = co_await tls->read_some(b + done);
        done += n;
        if (ec)
          co_return std::tuple{ec, done};
      }
      co_return std::tuple{error_code{}, done};
    }
    co_return co_await asio::async_read(tcp, b, use_tuple);
  }

  asio::awaitable<std::tuple<error_code, std::size_t>> transport_write(asio::const_buffer b) {
    if (raw) {
      co_return co_await asio::async_initiate<decltype(use_tuple), void(error_code, std::size_t)>(
          [this](auto handler, asio::const_buffer buffer) {
            // The sequence must outlive the write; one write runs at a time.
            raw_piece = buffer;
            raw->async_write(std::span<const asio::const_buffer>(&raw_piece, 1),
                             yamux::Transport::Handler(std::move(handler)));
          },
          use_tuple, b);
    }
    if (tls)
      co_return co_await tls->write(b);
    co_return co_await asio::async_write(tcp, b, use_tuple);
  }

  std::size_t available() const { return rend - rbegin; }

  // Room behind the read-ahead for at least `n` more bytes (and never less than 16 KiB).
  asio::mutable_buffer read_room(std::size_t n) {
    // The message at hand may lie in the read-ahead; nothing reads the connection before it is
    // all handed out.
    if (pos < at_hand.size())
      core::fatal("the WebSocket read-ahead moved under the message at hand");
    if (rbegin > 0) {
      std::memmove(rbuf.data(), rbuf.data() + rbegin, available());
      rend -= rbegin;
      rbegin = 0;
    }
    const std::size_t want = std::max<std::size_t>(n, 16 * 1024);
    if (rbuf.size() - rend < want)
      rbuf.resize(rend + want);
    return asio::buffer(rbuf.data() + rend, rbuf.size() - rend);
  }

  // Reads until at least `n` bytes are buffered.
  asio::awaitable<error_code> fill(std::size_t n) {
    while (available() < n) {
      auto [ec, got] = co_await transport_read(read_room(n - available()));
      if (ec)
        co_return ec;
      if (got == 0)
        co_return asio::error::eof;
      rend += got;
    }
    co_return error_code{};
  }

  // Moves `n` payload bytes to `dst`: first from the read-ahead, then from the connection.
  asio::awaitable<error_code> read_payload(std::uint8_t* dst, std::size_t n) {
    if (available() < n && n - available() < READ_AHEAD) {
      if (auto ec = co_await fill(n))
        co_return ec;
    }
    std::size_t take = std::min(n, available());
    if (take > 0)
      std::memcpy(dst, rbuf.data() + rbegin, take);
    rbegin += take;
    if (take < n) {
      auto [ec, got] = co_await transport_read_exact(asio::buffer(dst + take, n - take));
      if (ec)
        co_return ec;
    }
    co_return error_code{};
  }

  void next_mask(std::uint8_t key[4]) {
    if (mask_used + 4 > mask_pool.size()) {
      if (RAND_bytes(mask_pool.data(), static_cast<int>(mask_pool.size())) != 1) {
        core::fatal("the random source failed while masking a WebSocket frame");
      }
      mask_used = 0;
    }
    std::memcpy(key, mask_pool.data() + mask_used, 4);
    mask_used += 4;
  }

  // Appends one masked frame to `pending`.
  void queue_frame(std::uint8_t opcode, std::span<const asio::const_buffer> pieces) {
    std::size_t total = 0;
    for (const auto& p : pieces)
      total += p.size();
    std::uint8_t header[14];
    std::size_t h = 0;
    header[h++] = static_cast<std::uint8_t>(0x80 | opcode);
    if (total < 126) {
      header[h++] = static_cast<std::uint8_t>(0x80 | total);
    } else if (total <= 0xFFFF) {
      header[h++] = 0x80 | 126;
      header[h++] = static_cast<std::uint8_t>(total >> 8);
      header[h++] = static_cast<std::uint8_t>(total);
    } else {
      header[h++] = 0x80 | 127;
      for (int shift = 56; shift >= 0; shift -= 8) {
        header[h++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(total) >> shift);
      }
    }
    std::uint8_t key[4];
    next_mask(key);
    std::memcpy(header + h, key, 4);
    h += 4;
    std::size_t start = pending.size();
    pending.resize(start + h + total);
    std::memcpy(pending.data() + start, header, h);
    std::uint8_t* out = pending.data() + start + h;
    std::size_t offset = 0;
    for (const auto& p : pieces) {
      copy_masked(out + offset, static_cast<const std::uint8_t*>(p.data()), p.size(), key, offset);
      offset += p.size();
    }
  }

  // Copies `n` payload bytes to `out` masked with `key` (RFC 6455 section 5.3) as the bytes from
  // `offset` on: one pass over the bytes, 32 at a time, where a copy and then a mask of 8 bytes
  // at a time took two (the masking alone was a few percent of a download's connection thread).
  static void copy_masked(std::uint8_t* out, const std::uint8_t* in, std::size_t n,
                          const std::uint8_t key[4], std::size_t offset) {
    using Block = std::uint8_t __attribute__((vector_size(16)));
    Block k;
    for (std::size_t j = 0; j < sizeof(Block); ++j)
      k[j] = key[(offset + j) % 4];
    std::size_t i = 0;
    for (; i + 2 * sizeof(Block) <= n; i += 2 * sizeof(Block)) {
      Block a;
      Block b;
      std::memcpy(&a, in + i, sizeof(Block));
      std::memcpy(&b, in + i + sizeof(Block), sizeof(Block));
      a ^= k;
      b ^= k;
      std::memcpy(out + i, &a, sizeof(Block));
      std::memcpy(out + i + sizeof(Block), &b, sizeof(Block));
    }
    for (; i < n; ++i)
      out[i] = in[i] ^ key[(offset + i) % 4];
  }

  void queue_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    asio::const_buffer piece(payload.data(), payload.size());
    queue_frame(opcode, std::span<const asio::const_buffer>(&piece, 1));
  }

  void queue_owed_pong() {
    if (!pong_owed)
      return;
    pong_owed = false;
    queue_frame(PONG, std::span<const std::uint8_t>(owed_pong.data(), owed_pong_size));
  }

  // Hands everything queued to the network. Waits for a writer already at work (whose batch
  // may include ours).
  asio::awaitable<error_code> write_out() {
    while (writing)
      co_await idle.async_wait(use_tuple);
    if (write_error)
      co_return write_error;
    // Records a flush sealed at once may be left for the socket (`flush_now`).
    const bool sealed_left = tls && tls->output_pending();
    if (pending.empty() && !pong_owed && !sealed_left)
      co_return error_code{};
    writing = true;
    idle.expires_at(asio::steady_timer::time_point::max());
    error_code result;
    while (!pending.empty() || pong_owed) {
      queue_owed_pong();
      sending.swap(pending);
      pending.clear();
      auto [ec, n] = co_await transport_write(asio::buffer(sending));
      sending.clear();
      if (ec) {
        result = write_error = ec;
        break;
      }
    }
    if (!result && tls && tls->output_pending()) {
      if (auto ec = co_await tls->flush())
        result = write_error = ec;
    }
    writing = false;
    idle.cancel();
    co_return result;
  }

  // Reads frames until a whole data message is in `message` (returns its opcode) or a Close
  // arrives (returns CLOSE). Pings are answered and control frames consumed on the way.
  asio::awaitable<std::tuple<error_code, int>> next_message() {
    for (;;) {
      if (auto ec = co_await fill(2))
        co_return std::tuple{ec, 0};
      std::uint8_t b0 = rbuf[rbegin];
      std::uint8_t b1 = rbuf[rbegin + 1];
      bool fin = (b0 & 0x80) != 0;
      std::uint8_t opcode = b0 & 0x0F;
      std::size_t len7 = b1 & 0x7F;
      if ((b0 & 0x70) != 0)
        co_return std::tuple{make_error_code(WsErrc::reserved_bits), 0};
      // A server never masks its frames (RFC 6455 section 5.1).
      if ((b1 & 0x80) != 0)
        co_return std::tuple{make_error_code(WsErrc::masked_frame), 0};
      std::size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
      if (auto ec = co_await fill(header))
        co_return std::tuple{ec, 0};
      std::uint64_t length = len7;
      if (len7 == 126) {
        length = (std::uint64_t{rbuf[rbegin + 2]} << 8) | rbuf[rbegin + 3];
      } else if (len7 == 127) {
        length = 0;
        for (int k = 0; k < 8; ++k)
          length = (length << 8) | rbuf[rbegin + 2 + k];
      }
      rbegin += header;

      if (opcode >= 0x8) {
        if (opcode != CLOSE && opcode != PING && opcode != PONG) {
          co_return std::tuple{make_error_code(WsErrc::unknown_opcode), 0};
        }
        if (!fin)
          co_return std::tuple{make_error_code(WsErrc::fragmented_control), 0};
        if (length > 125)
          co_return std::tuple{make_error_code(WsErrc::control_too_big), 0};
        std::array<std::uint8_t, 125> payload;
        std::size_t n = static_cast<std::size_t>(length);
        if (auto ec = co_await read_payload(payload.data(), n))
          co_return std::tuple{ec, 0};
        if (opcode == PONG)
          continue;
        if (opcode == PING) {
          std::memcpy(owed_pong.data(), payload.data(), n);
          owed_pong_size = n;
          pong_owed = true;
          // A writer at work takes the Pong along with its next batch.
          if (!writing)
            co_await write_out();
          continue;
        }
        if (auto ec = on_close(std::span<const std::uint8_t>(payload.data(), n))) {
          co_return std::tuple{ec, 0};
        }
        if (!writing)
          co_await write_out();
        co_return std::tuple{error_code{}, int{CLOSE}};
      }

      if (opcode != CONTINUATION && opcode != TEXT && opcode != BINARY) {
        co_return std::tuple{make_error_code(WsErrc::unknown_opcode), 0};
      }
      if (length > limits.max_frame) {
        co_return std::tuple{make_error_code(WsErrc::frame_too_long), 0};
      }
      if (opcode == CONTINUATION && message_opcode < 0) {
        co_return std::tuple{make_error_code(WsErrc::unexpected_continue), 0};
      }
      if (opcode != CONTINUATION && message_opcode >= 0) {
        co_return std::tuple{make_error_code(WsErrc::expected_fragment), 0};
      }
      if (opcode != CONTINUATION) {
        message_opcode = opcode;
        message.clear();
      }
      std::size_t n = static_cast<std::size_t>(length);
      if (message.size() + n > limits.max_message) {
        co_return std::tuple{make_error_code(WsErrc::message_too_long), 0};
      }
      std::size_t old = message.size();
      message.resize(old + n);
      if (auto ec = co_await read_payload(message.data() + old, n))
        co_return std::tuple{ec, 0};
      if (!fin)
        continue;
      int done = message_opcode;
      message_opcode = -1;
      if (done == TEXT && !valid_utf8(message.data(), message.size())) {
        co_return std::tuple{make_error_code(WsErrc::utf8), 0};
      }
      co_return std::tuple{error_code{}, done};
    }
  }

  // Checks a received Close and queues the reply that RFC 6455 section 5.5.1 asks for: the
  // same status code, no reason.
  error_code on_close(std::span<const std::uint8_t> payload) {
    if (payload.size() == 1)
      return WsErrc::invalid_close;
    if (payload.size() >= 2) {
      unsigned code = (unsigned{payload[0]} << 8) | payload[1];
      if (!valid_close_code(code))
        return WsErrc::invalid_close;
      if (!valid_utf8(payload.data() + 2, payload.size() - 2))
        return WsErrc::utf8;
    }
    close_received = true;
    if (!close_sent) {
      close_sent = true;
      // Nothing follows a Close, so an owed Pong goes before it.
      queue_owed_pong();
      queue_frame(CLOSE, payload.first(std::min<std::size_t>(payload.size(), 2)));
    }
    return {};
  }

  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) {
    // A cancelled operation reports `operation_aborted` as a value, never as an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (b.size() == 0)
      co_return std::tuple{error_code{}, std::size_t{0}};
    for (;;) {
      if (pos < at_hand.size()) {
        std::size_t n = std::min(b.size(), at_hand.size() - pos);
        std::memcpy(b.data(), at_hand.data() + pos, n);
        pos += n;
        co_return std::tuple{error_code{}, n};
      }
      if (ended)
        co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
      auto [ec, opcode] = co_await next_message();
      if (ec) {
        ended = true;
        if (is_end_of_connection(ec) || is_closed(ec)) {
          co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
        }
        co_return std::tuple{ec, std::size_t{0}};
      }
      if (opcode == CLOSE) {
        ended = true;
        co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
      }
      if (opcode == BINARY && !message.empty()) {
        current.swap(message);
        message.clear();
        at_hand = current;
        pos = 0;
      }
    }
  }

  // The steps that can finish without waiting, taken on the strand by the caller itself. Each
  // operation as a coroutine of its own cost a frame, a spawn on the strand and two hand-backs,
  // for work that is a copy: a tenth of the connection thread's time for a 1 KiB round trip.

  // A write whose message fits in the outgoing buffer: queued, done. Anything else (an error to
  // report, a buffer to write out first) is the coroutine's.
  std::optional<std::size_t> write_now(std::span<const asio::const_buffer> pieces) {
    if (close_sent || write_error)
      return std::nullopt;
    std::size_t total = 0;
    for (const auto& p : pieces)
      total += p.size();
    if (pending.size() + total + MAX_FRAME_HEADER > WRITE_BUFFER)
      return std::nullopt;
    queue_frame(BINARY, pieces);
    return total;
  }

  // Whether the frame at the front of the read-ahead is not all in: the next step of any read is
  // then a read from the connection.
  bool front_frame_incomplete() const {
    if (available() < 2)
      return true;
    const std::size_t len7 = rbuf[rbegin + 1] & 0x7F;
    const std::size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    if (available() < header)
      return true;
    return available() - header < frame_length(len7);
  }

  // The payload length of the frame at the front, whose header is in.
  std::uint64_t frame_length(std::size_t len7) const {
    if (len7 == 126)
      return (std::uint64_t{rbuf[rbegin + 2]} << 8) | rbuf[rbegin + 3];
    if (len7 < 126)
      return len7;
    std::uint64_t length = 0;
    for (int k = 0; k < 8; ++k)
      length = (length << 8) | rbuf[rbegin + 2 + k];
    return length;
  }

  // A whole unfragmented binary message at the front of the read-ahead becomes the message at
  // hand. Anything else there (a control frame, a fragment, a frame not all in yet, a frame to
  // refuse, an empty message) is left to `next_message`, which reads it from the same place.
  bool take_buffered_message() {
    if (ended || message_opcode >= 0 || available() < 2)
      return false;
    const std::uint8_t b0 = rbuf[rbegin];
    const std::uint8_t b1 = rbuf[rbegin + 1];
    if (b0 != (0x80 | BINARY) || (b1 & 0x80) != 0)
      return false;
    const std::size_t len7 = b1 & 0x7F;
    const std::size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    if (available() < header)
      return false;
    const std::uint64_t length = frame_length(len7);
    if (length == 0 || length > limits.max_frame || length > limits.max_message ||
        available() - header < length)
      return false;
    at_hand = std::span<const std::uint8_t>(rbuf.data() + rbegin + header,
                                            static_cast<std::size_t>(length));
    pos = 0;
    rbegin += header + static_cast<std::size_t>(length);
    return true;
  }

  // A read served from the message at hand, or from the next one when it is already buffered.
  std::optional<std::size_t> read_now(asio::mutable_buffer b) {
    if (b.size() == 0 || (pos >= at_hand.size() && !take_buffered_message()))
      return std::nullopt;
    const std::size_t n = std::min(b.size(), at_hand.size() - pos);
    std::memcpy(b.data(), at_hand.data() + pos, n);
    pos += n;
    return n;
  }

  // A flush with nothing to write, or whose bytes the socket takes at once (in non-blocking
  // mode; over TLS sealed first). Whatever the socket leaves is the coroutine's to write.
  bool flush_now() {
    if (writing || write_error || pong_owed)
      return false;
    if (pending.empty())
      return true;
    if (raw)
      return false;
    if (tls) {
      if (tls->flushing())
        return false;
      auto [sealed, sent] = tls->write_now(pending);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(sealed));
      return sent;
    }
    // In pieces of at most 64 KiB, as the socket's asynchronous writes go: the relay starts on
    // the first while the next is sent (one send of the whole buffer measured slower).
    std::size_t done = 0;
    error_code ec;
    while (done < pending.size() && !ec) {
      const std::size_t piece = std::min(pending.size() - done, SEND_PIECE);
      done += tcp.write_some(asio::buffer(pending.data() + done, piece), ec);
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
      return false;
    if (done == pending.size()) {
      pending.clear();
      return true;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
    return false;
  }

  asio::awaitable<std::tuple<error_code, std::size_t>> write(
      std::vector<asio::const_buffer> pieces) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (close_sent) {
      auto code = close_received ? WsErrc::already_closed : WsErrc::send_after_closing;
      co_return std::tuple{make_error_code(code), std::size_t{0}};
    }
    if (write_error)
      co_return std::tuple{write_error, std::size_t{0}};
    std::size_t total = 0;
    for (const auto& p : pieces)
      total += p.size();
    queue_frame(BINARY, pieces);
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
      queue_frame(CLOSE, std::span<const std::uint8_t>{});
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

// Carries a cancellation from the caller's slot to the operation on the adapter's strand.
// co_spawn's own forwarding posts a plain pointer to a signal that lives in the caller's slot:
// when the operation completes before that post runs, the caller clears its slot and the
// emit touches freed memory (a SIGTERM that abandoned a session in its handshake did that).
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

// Finishes an operation of the adapter on the caller's own executor.
// Always deferred, never run inline: an operation that completes at once (bytes already
// buffered) would otherwise nest the caller's next operation inside this one, without bound.
// Deferred rather than posted: the completion is the continuation of the caller's own work, so
// it stays queued on this thread instead of waking another one (a wake-up per operation cost
// more than the operation).
// A cancellation of the caller reaches the socket operation (an abandoned read, e.g. a
// connection given up during the handshake) through ForwardCancellation.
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

std::string tls_failure_text(const error_code& ec, SSL* ssl) {
  if (is_end_of_connection(ec))
    return "tls handshake eof";
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(verify));
  }
  return ec.message();
}

bool load_roots(ssl::context& context, std::string_view pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr)
    return false;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1)
      ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  // The loop ends on the "no start line" error of the end of the text.
  ERR_clear_error();
  return added > 0;
}

}  // namespace

WsBytes::WsBytes(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsBytes WsBytes::over(std::unique_ptr<yamux::Transport> transport, WsLimits limits) {
  auto impl = std::make_shared<Impl>(transport->get_executor(), limits);
  impl->raw = std::move(transport);
  return WsBytes(std::move(impl));
}
WsBytes::WsBytes(WsBytes&&) noexcept = default;
WsBytes& WsBytes::operator=(WsBytes&&) noexcept = default;

WsBytes::~WsBytes() {
  close();
}

void WsBytes::close() {
  if (!impl_)
    return;
  // Operations still running hold the state; closing the socket ends them.
  asio::post(impl_->strand, [impl = impl_] {
    error_code ignored;
    impl->tcp.close(ignored);
    if (impl->raw)
      impl->raw->close();
  });
}

WsBytes::executor_type WsBytes::get_executor() const {
  return impl_->strand;
}

std::size_t WsBytes::buffered() const {
  return impl_->at_hand.size() - impl_->pos;
}

namespace {

// Whether the caller runs on the adapter's strand (the multiplexer's own strand stands on it), so
// it may take the steps that need no waiting itself.
bool on_strand(const asio::any_io_executor& strand) {
  const auto* s = strand.target<core::Strand>();
  return s != nullptr && s->running_in_this_thread();
}

// Finishes an operation that is already done, deferred as `complete_on_caller` does: never
// inline, so the caller's next operation does not nest inside this one.
template <typename Handler, typename... Args>
void finish_deferred(const asio::any_io_executor& strand, Handler handler, Args... args) {
  asio::defer(strand, [handler = std::move(handler), ... args = args]() mutable {
    asio::dispatch(asio::append(std::move(handler), args...));
  });
}

}  // namespace

std::optional<std::size_t> WsBytes::send_now(std::span<const asio::const_buffer> pieces) {
  if (!on_strand(impl_->strand))
    return std::nullopt;
  return impl_->write_now(pieces);
}

bool WsBytes::try_flush() {
  return on_strand(impl_->strand) && impl_->flush_now();
}

namespace {

void read_by_coroutine(const std::shared_ptr<WsBytes::Impl>& impl, asio::mutable_buffer buffer,
                       WsBytes::IoHandler handler) {
  auto done = complete_on_caller(std::move(handler), impl->strand);
  asio::co_spawn(
      impl->strand, [impl, buffer] { return impl->read_some(buffer); }, std::move(done));
}

// The socket's own read waits for the next message and its completion hands it over: no
// coroutine to start on the strand and no hop back to finish. Whatever needs more than that
// (the rest of a message still on its way, a control frame, a failure) goes on in the coroutine,
// from the bytes read here.
void read_by_socket(const std::shared_ptr<WsBytes::Impl>& impl, asio::mutable_buffer buffer,
                    WsBytes::IoHandler handler) {
  impl->tcp.async_read_some(impl->read_room(1), [impl, buffer, handler = std::move(handler)](
                                                    error_code ec, std::size_t n) mutable {
    impl->rend += n;
    if (ec) {
      impl->read_failure = ec;
    } else if (auto got = impl->read_now(buffer)) {
      asio::dispatch(asio::append(std::move(handler), error_code{}, *got));
      return;
    }
    read_by_coroutine(impl, buffer, std::move(handler));
  });
}

// The same over TLS: the socket's read fills OpenSSL's incoming ring, and its completion opens
// the records there into the read-ahead until the frame at the front is all in. `deferred`: the
// call comes from `start_read`, whose caller must not see its handler run inside the call.
void read_by_tls(const std::shared_ptr<WsBytes::Impl>& impl, asio::mutable_buffer buffer,
                 WsBytes::IoHandler handler, bool deferred) {
  TlsLayer& tls = *impl->tls;
  while (impl->front_frame_incomplete()) {
    auto got = tls.read_now(impl->read_room(1));
    if (!got)
      break;
    auto [ec, n] = *got;
    if (ec) {
      impl->read_failure = ec;
      break;
    }
    impl->rend += n;
  }
  // What reading made (a key update's answer) leaves at once, as after the coroutine's reads; a
  // flush under way takes it along.
  if (!tls.flushing() && tls.output_pending()) {
    asio::co_spawn(
        impl->strand, [impl]() -> asio::awaitable<void> { (void)co_await impl->tls->flush(); },
        asio::detached);
  }
  const auto room = tls.incoming_room();
  if (!impl->read_failure && impl->front_frame_incomplete() && room.size() > 0) {
    impl->tcp.async_read_some(
        room, [impl, buffer, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
          if (auto failed = impl->tls->take_incoming(ec, n)) {
            impl->read_failure = failed;
            return read_by_coroutine(impl, buffer, std::move(handler));
          }
          read_by_tls(impl, buffer, std::move(handler), false);
        });
    return;
  }
  if (!impl->read_failure) {
    if (auto got = impl->read_now(buffer)) {
      if (deferred)
        return finish_deferred(impl->strand, std::move(handler), error_code{}, *got);
      return asio::dispatch(asio::append(std::move(handler), error_code{}, *got));
    }
  }
  read_by_coroutine(impl, buffer, std::move(handler));
}

}  // namespace

void WsBytes::start_read(asio::mutable_buffer buffer, IoHandler handler) {
  auto impl = impl_;
  if (on_strand(impl->strand)) {
    if (auto n = impl->read_now(buffer))
      return finish_deferred(impl->strand, std::move(handler), error_code{}, *n);
    // Over the socket (plain or TLS), when what is buffered is not a whole frame (the coroutine
    // would read from the socket next as well), for a caller that cannot cancel the read (the
    // multiplexer's reader); a cancellable one keeps the coroutine, which carries the
    // cancellation on.
    if (!impl->raw && !impl->ended && !impl->read_failure && buffer.size() > 0 &&
        impl->front_frame_incomplete() &&
        !asio::get_associated_cancellation_slot(handler).is_connected()) {
      if (impl->tls)
        return read_by_tls(impl, buffer, std::move(handler), true);
      return read_by_socket(impl, buffer, std::move(handler));
    }
  }
  read_by_coroutine(impl, buffer, std::move(handler));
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

asio::awaitable<std::expected<WsBytes, WsError>> WsBytes::open(std::string_view url_view,
                                                               const TlsRoots& roots,
                                                               WsLimits limits) {
  using Family = WsError::Family;
  const std::string url(url_view);
  auto parsed = parse_ws_url(url);
  if (!parsed)
    co_return std::unexpected(parsed.error());
  const WsUrl target = *parsed;
  // The roots are kept for the TLS set-up after the first suspension; ws:// needs none.
  const std::string pem(target.secure ? roots.pem() : std::string_view());

  auto executor = co_await asio::this_coro::executor;
  // An abandoned open ends at its next step with an error value, not an exception; steps not
  // yet started are checked for a cancellation that came between two of them.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  auto abandoned = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  const WsError aborted(Family::Io, "operation aborted");
  auto impl = std::make_shared<Impl>(executor, limits);

  std::vector<Tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(target.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, target.port);
  } else {
    Tcp::resolver resolver(executor);
    auto [resolve_error, results] =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), use_tuple);
    if (resolve_error) {
      co_return std::unexpected(WsError(
          Family::Io,
          fmt::format("failed to lookup address information: {}", resolve_error.message())));
    }
    for (const auto& entry : results)
      endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    co_return std::unexpected(WsError(Family::Io, "could not resolve to any address"));
  }
  error_code last_error;
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    if (abandoned())
      co_return std::unexpected(aborted);
    error_code ignored;
    impl->tcp.close(ignored);
    auto [connect_error] = co_await impl->tcp.async_connect(endpoint, use_tuple);
    if (!connect_error) {
      connected = true;
      break;
    }
    last_error = connect_error;
  }
  if (!connected) {
    co_return std::unexpected(
        WsError(Family::Io, core::IoError::from_error_code(last_error).to_string()));
  }
  impl->tcp.set_option(Tcp::no_delay(true), ec);
  // A flush tries the socket at once (`flush_now`); everything else stays asynchronous.
  impl->tcp.non_blocking(true, ec);

  if (target.secure) {
    if (!is_valid_server_name(target.host)) {
      co_return std::unexpected(WsError(Family::Tls, "Invalid DNS name"));
    }
    auto& context = impl->tls_context.emplace(ssl::context::tls_client);
    if (!load_roots(context, pem)) {
      co_return std::unexpected(WsError(Family::Tls, "no usable root certificate"));
    }
    context.set_verify_mode(ssl::verify_peer);
    auto& tls = impl->tls.emplace(impl->tcp, context);
    SSL* ssl_handle = tls.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    bool is_ip = parse_ipv4(target.host) || parse_ipv6(target.host);
    if (is_ip) {
      // No server name for an address (RFC 6066 section 3); the address is verified instead.
      X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_handle, target.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
    }
    if (abandoned())
      co_return std::unexpected(aborted);
    const error_code handshake_error = co_await tls.handshake();
    if (handshake_error) {
      co_return std::unexpected(WsError(Family::Io, tls_failure_text(handshake_error, ssl_handle)));
    }
  }

  const std::string key = new_websocket_key();
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
      target.target, target.host_header, key);
  if (abandoned())
    co_return std::unexpected(aborted);
  auto [write_error, written] = co_await impl->transport_write(asio::buffer(request));
  if (write_error) {
    co_return std::unexpected(
        WsError(Family::Io, core::IoError::from_error_code(write_error).to_string()));
  }

  http::response_parser<http::empty_body> parser;
  for (;;) {
    if (impl->available() > 0) {
      error_code parse_error;
      std::size_t used = parser.put(
          asio::buffer(impl->rbuf.data() + impl->rbegin, impl->available()), parse_error);
      impl->rbegin += used;
      if (parse_error && parse_error != http::error::need_more) {
        co_return std::unexpected(WsError(Family::HttpFormat, parse_error.message()));
      }
      if (parser.is_header_done())
        break;
    }
    if (abandoned())
      co_return std::unexpected(aborted);
    auto read_error = co_await impl->fill(impl->available() + 1);
    if (is_end_of_connection(read_error)) {
      co_return std::unexpected(WsError(Family::Protocol, "Handshake not finished"));
    }
    if (read_error) {
      co_return std::unexpected(
          WsError(Family::Io, core::IoError::from_error_code(read_error).to_string()));
    }
  }
  UpgradeResponse response;
  response.status = parser.get().result_int();
  response.version = parser.get().version();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    response.headers.emplace(std::move(name), std::string(field.value()));
  }
  if (auto checked = check_upgrade_response(response, key); !checked) {
    co_return std::unexpected(checked.error());
  }
  co_return WsBytes(std::move(impl));
}

}  // namespace ostreld::tunnel
