// The WebSocket client against a raw TCP server written here: the opening request byte for
// byte, the checks of the response, and frames the server crafts by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "ostreld/core/async.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/go_relay.hpp"
#include "ostreld/testing/test_tls.hpp"
#include "ostreld/tunnel/ws_bytes.hpp"
#include "ostreld/tunnel/ws_client.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int WAIT_MS = 20000;

// The shared runner on the test's context, with `threads` threads; then what the work left
// behind (a posted close) runs, before the test looks.
template <class T>
std::optional<testing::TaskValue<T>> run(asio::io_context& ctx, asio::awaitable<T> work,
                                         unsigned threads = testing::test_threads()) {
  auto result =
      testing::run_task(ctx, threads, std::move(work), std::chrono::milliseconds(WAIT_MS));
  ctx.poll();
  return result;
}

// One accepted connection of the raw server, with blocking reads bounded by a poll; over TLS
// when the server serves TLS.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() {
    if (ssl_ != nullptr)
      SSL_free(ssl_);
    if (fd_ >= 0)
      close(fd_);
  }
  Peer(const Peer&) = delete;

  /// The server's side of the TLS handshake, bounded in time; from here on every byte is sealed.
  bool start_tls(SSL_CTX* context) {
    timeval bound{WAIT_MS / 1000, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ssl_ = SSL_new(context);
    return ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1 && SSL_accept(ssl_) == 1;
  }

  bool read_exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (buffered_.empty()) {
        pollfd p{fd_, POLLIN, 0};
        if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && poll(&p, 1, WAIT_MS) <= 0)
          return false;
        std::uint8_t chunk[65536];
        ssize_t got =
            ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : read(fd_, chunk, sizeof chunk);
        if (got <= 0)
          return false;
        buffered_.insert(buffered_.end(), chunk, chunk + got);
      }
      std::size_t take = std::min(n, buffered_.size());
      std::memcpy(out, buffered_.data(), take);
      buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<long>(take));
      out += take;
      n -= take;
    }
    return true;
  }

  /// Whether bytes from the client are waiting to be read, without waiting for any.
  bool has_input_now() {
    if (!buffered_.empty() || (ssl_ != nullptr && SSL_pending(ssl_) > 0))
      return true;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  /// The request up to and including the blank line.
  std::string read_request() {
    std::string text;
    std::uint8_t c;
    while (!text.ends_with("\r\n\r\n") && read_exact(&c, 1))
      text += static_cast<char>(c);
    return text;
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(const Bytes& bytes) {
    send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  /// Answers the upgrade request correctly; returns the request.
  std::string upgrade() {
    std::string request = read_request();
    send(fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        websocket_accept(key_of(request))));
    return request;
  }

  struct ClientFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::array<std::uint8_t, 4> mask{};
    Bytes payload;
  };

  /// The next frame the client sent, unmasked.
  std::optional<ClientFrame> read_frame() {
    std::uint8_t h[2];
    if (!read_exact(h, 2))
      return std::nullopt;
    ClientFrame f;
    f.fin = (h[0] & 0x80) != 0;
    f.opcode = h[0] & 0x0F;
    f.masked = (h[1] & 0x80) != 0;
    std::uint64_t len = h[1] & 0x7F;
    if (len == 126) {
      std::uint8_t e[2];
      if (!read_exact(e, 2))
        return std::nullopt;
      len = (std::uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
      std::uint8_t e[8];
      if (!read_exact(e, 8))
        return std::nullopt;
      len = 0;
      for (auto b : e)
        len = (len << 8) | b;
    }
    if (f.masked && !read_exact(f.mask.data(), 4))
      return std::nullopt;
    f.payload.resize(len);
    if (len > 0 && !read_exact(f.payload.data(), len))
      return std::nullopt;
    for (std::size_t i = 0; f.masked && i < len; ++i)
      f.payload[i] ^= f.mask[i % 4];
    return f;
  }

  void shutdown_write() {
    if (ssl_ != nullptr)
      SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

  static std::string key_of(const std::string& request) {
    auto at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos)
      return {};
    at += 19;
    return request.substr(at, request.find("\r\n", at) - at);
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  Bytes buffered_;
};

// A frame as a server sends it.
Bytes frame(std::uint8_t first, std::string_view payload, bool masked = false) {
  Bytes out{first};
  std::size_t n = payload.size();
  std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {static_cast<std::uint8_t>(mask_bit | 126),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.push_back(static_cast<std::uint8_t>(mask_bit | 127));
    for (int s = 56; s >= 0; s -= 8)
      out.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> s));
  }
  if (masked)
    out.insert(out.end(), {0, 0, 0, 0});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A raw TCP server on 127.0.0.1 whose one connection is handled by `script` on a thread.
class RawServer {
 public:
  RawServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawServer() {
    if (thread_.joinable())
      thread_.join();
    close(fd_);
    if (tls_ != nullptr)
      SSL_CTX_free(tls_);
  }

  /// Serves TLS from now on, with `made`'s server certificate.
  void use_tls(const testing::TestTls& made) {
    tls_ = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(made.cert_pem.data(), static_cast<int>(made.cert_pem.size()));
    BIO* key = BIO_new_mem_buf(made.key_pem.data(), static_cast<int>(made.key_pem.size()));
    X509* x509 = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate(tls_, x509), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(tls_, pkey), 1);
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(cert);
    BIO_free(key);
  }

  std::uint16_t port() const { return port_; }
  /// Makes the receive buffer of the connections accepted from now on about `bytes` long.
  void set_receive_buffer(int bytes) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  std::string url(std::string_view rest = "/") const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ != nullptr ? "wss" : "ws", port_, rest);
  }

  /// Serves the next `count` connections with `script`, on a thread.
  void serve(std::function<void(Peer&)> script, int count = 1) {
    thread_ = std::thread([this, script = std::move(script), count] {
      for (int i = 0; i < count; ++i) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) <= 0)
          return;
        Peer peer(accept(fd_, nullptr, nullptr));
        if (tls_ != nullptr && !peer.start_tls(tls_))
          return;
        script(peer);
      }
    });
  }
  void join() {
    if (thread_.joinable())
      thread_.join();
  }

 private:
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
  SSL_CTX* tls_ = nullptr;
};

class WsClient : public ::testing::Test {
 protected:
  // Opens `url` and runs `then` on the stream; returns its text, or the open failure's text.
  // The connection runs on `connection`'s context, by default the test's own.
  std::string with_stream(const std::string& url,
                          std::function<asio::awaitable<std::string>(WsBytes&)> then,
                          WsLimits limits = {}, asio::any_io_executor connection = {}) {
    if (!connection)
      connection = ctx_.get_executor();
    auto result = run(
        ctx_,
        [&]() -> asio::awaitable<std::string> {
          auto opened = co_await WsBytes::open(url, roots_, connection, limits);
          if (!opened)
            co_return opened.error().to_string();
          co_return co_await then(*opened);
        }(),
        threads_);
    return result.value_or("timed out");
  }

  // Reads everything up to the end of the stream in `chunk`-sized reads; an error ends it with
  // "error: <message>".
  static asio::awaitable<std::string> read_all(WsBytes& ws, std::size_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
      auto [ec, n] = co_await ws.async_read_some(asio::buffer(buf), use_tuple);
      if (ec == asio::error::eof)
        co_return out;
      if (ec)
        co_return out + "error: " + ec.message();
      if (n == 0 || n > chunk)
        co_return out + "bad count";
      out.append(buf.data(), n);
    }
  }

  // Sends the Close and reads to the end of the stream: what came before it, then "end"; or what
  // failed.
  static asio::awaitable<std::string> close_and_read_to_end(WsBytes& ws) {
    auto [sec] = co_await ws.async_shutdown(use_tuple);
    if (sec)
      co_return "shutdown: " + sec.message();
    co_return co_await read_all(ws, 16) + "end";
  }

  // Runs `body` on the adapter's strand, where the multiplexer over it makes its calls (and where
  // the adapter finishes what needs no waiting at once), and waits for it.
  static asio::awaitable<std::string> on_strand(
      WsBytes& ws, std::function<asio::awaitable<std::string>()> body) {
    co_return co_await asio::co_spawn(ws.get_executor(), body(), asio::use_awaitable);
  }

  // The turns the adapter's strand takes until `done` is set, counted from the strand by a probe
  // that queues itself again each turn. Waits on the strand; a bound keeps a lost completion from
  // hanging the test.
  static asio::awaitable<int> turns_until(WsBytes& ws, const bool& done) {
    struct Probe {
      WsBytes* ws;
      std::shared_ptr<int> turns;
      const bool* done;
      void operator()() const {
        if (*done)
          return;
        ++*turns;
        asio::defer(ws->get_executor(), *this);
      }
    };
    auto turns = std::make_shared<int>(0);
    asio::defer(ws.get_executor(), Probe{&ws, turns, &done});
    for (int i = 0; i < 1000 && !done; ++i)
      co_await asio::post(ws.get_executor(), asio::use_awaitable);
    co_return *turns;
  }

  asio::io_context ctx_;
  // The threads that run `ctx_` in `with_stream`.
  unsigned threads_ = testing::test_threads();
  RawServer server_;
  // What `with_stream` trusts.
  TlsRoots roots_ = TlsRoots::from_pem("");
};

// The cases whose paths differ over TLS, run over ws:// and wss://.
class WsClientOver : public WsClient, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "wss") {
      static const testing::TestTls made = testing::make_test_tls();
      server_.use_tls(made);
      roots_ = TlsRoots::from_pem(made.ca_pem);
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Schemes, WsClientOver,
                         ::testing::Values(std::string("ws"), std::string("wss")),
                         [](const auto& info) { return info.param; });

TEST_F(WsClient, TheOpeningRequestHoldsExactlyTheFiveHeaders) {
  std::vector<std::string> requests;
  server_.serve(
      [&](Peer& peer) {
        requests.push_back(peer.upgrade());
        peer.shutdown_write();
      },
      2);
  auto done = [](WsBytes&) -> asio::awaitable<std::string> { co_return "ok"; };
  EXPECT_EQ(with_stream(
                fmt::format("ws://user:secret@127.0.0.1:{}/tunnel?x=1#frag", server_.port()), done),
            "ok");
  EXPECT_EQ(with_stream(fmt::format("ws://127.0.0.1:{}", server_.port()), done), "ok");
  server_.join();
  ASSERT_EQ(requests.size(), 2u);
  std::string keys[2];
  const std::string targets[2] = {"/tunnel?x=1", "/"};
  for (int i = 0; i < 2; ++i) {
    keys[i] = Peer::key_of(requests[i]);
    EXPECT_EQ(requests[i],
              fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\n"
                          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: {}\r\n\r\n",
                          targets[i], server_.port(), keys[i]));
    ASSERT_EQ(keys[i].size(), 24u);
    unsigned char raw[18];
    EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(keys[i].data()), 24),
              18);  // 16 bytes and two padding positions
    EXPECT_EQ(keys[i].substr(22), "==");
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(WsClient, AHostNameIsResolvedAndItsAddressesTriedInOrder) {
  // "localhost" may resolve to ::1 first, where nothing listens; 127.0.0.1 is tried next.
  std::string request;
  server_.serve([&](Peer& peer) {
    request = peer.upgrade();
    peer.shutdown_write();
  });
  auto done = [](WsBytes&) -> asio::awaitable<std::string> { co_return "ok"; };
  EXPECT_EQ(with_stream(fmt::format("ws://localhost:{}", server_.port()), done), "ok");
  server_.join();
  EXPECT_TRUE(
      request.starts_with(fmt::format("GET / HTTP/1.1\r\nHost: localhost:{}\r\n", server_.port())))
      << request;
}

struct ResponseCase {
  const char* name;
  // The server's reply; "{accept}" stands for the right accept value.
  std::string reply;
  // Empty when the upgrade succeeds.
  std::string error;
  bool prefix = false;
};

class WsResponse : public WsClient, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(WsResponse, IsCheckedAsTheRfcRequires) {
  const ResponseCase& c = GetParam();
  server_.serve([&](Peer& peer) {
    std::string key = Peer::key_of(peer.read_request());
    std::string reply = c.reply;
    if (auto at = reply.find("{accept}"); at != std::string::npos) {
      reply.replace(at, 8, websocket_accept(key));
    }
    peer.send(reply);
    peer.shutdown_write();
  });
  std::string text =
      with_stream(server_.url(), [](WsBytes&) -> asio::awaitable<std::string> { co_return ""; });
  server_.join();
  if (c.prefix) {
    EXPECT_TRUE(text.starts_with(c.error)) << text;
  } else {
    EXPECT_EQ(text, c.error);
  }
}

const std::string GOOD = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";

INSTANTIATE_TEST_SUITE_P(
    Upgrade, WsResponse,
    ::testing::Values(
        ResponseCase{"Good", GOOD + "Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                     ""},
        ResponseCase{"TokensAnyCase",
                     "HTTP/1.1 101 OK\r\nUpgrade: WebSocket\r\nConnection: keep-alive, UPGRADE\r\n"
                     "Sec-WebSocket-Accept: {accept}\r\n\r\n",
                     ""},
        ResponseCase{"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno\n",
                     "HTTP error: 404 Not Found"},
        ResponseCase{"OkIsNoUpgrade", "HTTP/1.1 200 OK\r\n\r\n", "HTTP error: 200 OK"},
        ResponseCase{"NoUpgrade",
                     "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: {accept}\r\n\r\n",
                     "WebSocket protocol error: No \"Upgrade: websocket\" in server reply"},
        ResponseCase{"NoConnection", GOOD + "Sec-WebSocket-Accept: {accept}\r\n\r\n",
                     "WebSocket protocol error: No \"Connection: upgrade\" in server reply"},
        ResponseCase{"NoAccept", GOOD + "Connection: Upgrade\r\n\r\n",
                     "WebSocket protocol error: Missing \"Sec-WebSocket-Accept\" header"},
        ResponseCase{"WrongAccept",
                     GOOD + "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
                     "WebSocket protocol error: Key mismatched in \"Sec-WebSocket-Accept\" header"},
        ResponseCase{"Subprotocol",
                     GOOD + "Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n"
                            "Sec-WebSocket-Protocol: chat\r\n\r\n",
                     "WebSocket protocol error: Server sent a subprotocol but none was requested"},
        ResponseCase{"Extension",
                     GOOD + "Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n"
                            "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
                     "WebSocket protocol error: Server sent an extension that was not requested"},
        ResponseCase{"Http10",
                     "HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                     "Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                     "WebSocket protocol error: HTTP version must be 1.1 or higher"},
        ResponseCase{"Garbage", "SSH-2.0-OpenSSH\r\n\r\n", "HTTP format error: ", true},
        ResponseCase{"Cut", "HTTP/1.1 101 Swi", "WebSocket protocol error: Handshake not finished"},
        ResponseCase{"Nothing", "", "WebSocket protocol error: Handshake not finished"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(WsClientOver, MessagesFormOneByteStreamWhateverTheReadSize) {
  for (const bool from_strand : {false, true})
    for (std::size_t chunk : {1u, 3u, 7u, 4096u}) {
      // Long enough for a 64-bit length; shorter for the slowest readers.
      const std::size_t big = chunk < 7 ? 700 : 70000;
      Bytes pong;
      server_.serve([&](Peer& peer) {
        peer.upgrade();
        peer.send(concat({frame(0x82, "abcdefghij"), frame(0x82, "klm"),
                          // A fragmented message with a Ping between its fragments.
                          frame(0x02, "no"), frame(0x89, "hi"), frame(0x80, "pq"),
                          // Skipped: text, empty binary, an unasked Pong.
                          frame(0x81, "text"), frame(0x82, ""), frame(0x8A, "x"),
                          frame(0x82, std::string(big, 'z'))}));
        if (auto f = peer.read_frame()) {
          pong = f->payload;
          EXPECT_EQ(f->opcode, 0xA);
          EXPECT_TRUE(f->fin);
          EXPECT_TRUE(f->masked);
        }
        peer.shutdown_write();
      });
      std::string got = with_stream(server_.url(), [&](WsBytes& ws) {
        return from_strand ? on_strand(ws, [&] { return read_all(ws, chunk); })
                           : read_all(ws, chunk);
      });
      server_.join();
      EXPECT_EQ(got, "abcdefghijklmnopq" + std::string(big, 'z'))
          << "chunk " << chunk << (from_strand ? " from the strand" : "");
      EXPECT_EQ(pong, (Bytes{'h', 'i'})) << "chunk " << chunk;
    }
}

TEST_F(WsClient, ACloseEndsTheStreamAndIsAnsweredWithItsCode) {
  std::optional<Peer::ClientFrame> reply;
  server_.serve([&](Peer& peer) {
    peer.upgrade();
    peer.send(concat({frame(0x82, "last"), frame(0x88, std::string("\x03\xe8"
                                                                   "bye",
                                                                   5))}));
    reply = peer.read_frame();
    peer.shutdown_write();
  });
  std::string got = with_stream(server_.url(), [](WsBytes& ws) -> asio::awaitable<std::string> {
    std::string out = co_await read_all(ws, 100);
    // Later reads stay at the end; writing is refused.
    std::array<char, 4> more{};
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(more), use_tuple);
    out += ec == asio::error::eof ? " eof" : " " + ec.message();
    std::string data = "more";
    auto [wec, wn] = co_await ws.async_write_some(asio::buffer(data), use_tuple);
    out += " " + wec.message();
    auto [fec] = co_await ws.async_flush(use_tuple);
    out += fec ? " " + fec.message() : " flushed";
    co_return out;
  });
  server_.join();
  EXPECT_EQ(got, "last eof Trying to work with closed connection flushed");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, 0x8);
  EXPECT_TRUE(reply->masked);
  EXPECT_EQ(reply->payload, (Bytes{0x03, 0xe8}));
}

// The end a multiplexer gives its transport once it has written its last frame: what is queued,
// then a Close message, then the end of the connection, without waiting for the server.
TEST_F(WsClient, AGracefulCloseWritesOutWhatIsQueuedThenACloseThenEndsTheConnection) {
  std::vector<Peer::ClientFrame> frames;
  bool ended = false;
  server_.serve([&](Peer& peer) {
    peer.upgrade();
    while (auto f = peer.read_frame())
      frames.push_back(*f);
    ended = true;
  });
  std::string got = with_stream(server_.url(), [](WsBytes& ws) -> asio::awaitable<std::string> {
    std::string data = "last";
    auto [ec, n] = co_await ws.async_write_some(asio::buffer(data), use_tuple);
    if (ec)
      co_return "write: " + ec.message();
    ws.close_gracefully();
    // The closed connection ends the read.
    co_return co_await read_all(ws, 16) + "end";
  });
  server_.join();
  EXPECT_TRUE(got.ends_with("end")) << got;
  EXPECT_TRUE(ended);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, 0x2);
  EXPECT_EQ(frames[0].payload, (Bytes{'l', 'a', 's', 't'}));
  EXPECT_EQ(frames[1].opcode, 0x8);
  EXPECT_TRUE(frames[1].payload.empty());
}

TEST_F(WsClient, TheEndOfTheConnectionIsTheEndOfTheStream) {
  server_.serve([&](Peer& peer) {
    peer.upgrade();
    peer.send(frame(0x82, "partial"));
    peer.shutdown_write();
  });
  EXPECT_EQ(with_stream(server_.url(), [](WsBytes& ws) { return read_all(ws, 64); }), "partial");
}

struct FrameCase {
  const char* name;
  Bytes bytes;
  std::string error;
};

class WsBadFrames : public WsClient, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(WsBadFrames, FailTheReadAndEndTheStream) {
  const FrameCase& c = GetParam();
  server_.serve([&](Peer& peer) {
    peer.upgrade();
    peer.send(concat({frame(0x82, "ok"), c.bytes}));
    peer.shutdown_write();
  });
  std::string got = with_stream(
      server_.url(),
      [](WsBytes& ws) -> asio::awaitable<std::string> {
        std::string out = co_await read_all(ws, 64);
        std::array<char, 4> more{};
        auto [ec, n] = co_await ws.async_read_some(asio::buffer(more), use_tuple);
        out += ec == asio::error::eof ? " then eof" : " then " + ec.message();
        ws.close();
        co_return out;
      },
      WsLimits{.max_message = 100, .max_frame = 50});
  server_.join();
  EXPECT_EQ(got, "okerror: " + c.error + " then eof");
}

Bytes header_only(std::uint8_t first, std::uint64_t length) {
  Bytes out{first, 127};
  for (int s = 56; s >= 0; s -= 8)
    out.push_back(static_cast<std::uint8_t>(length >> s));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Framing, WsBadFrames,
    ::testing::Values(
        FrameCase{"FrameOverLimit", header_only(0x82, 51), "Space limit exceeded: Frame too long"},
        FrameCase{"HugeLength", header_only(0x82, ~std::uint64_t{0}),
                  "Space limit exceeded: Frame too long"},
        FrameCase{"MessageOverLimit",
                  concat({frame(0x02, std::string(40, 'a')), frame(0x00, std::string(40, 'b')),
                          frame(0x80, std::string(40, 'c'))}),
                  "Space limit exceeded: Message too long"},
        FrameCase{"Masked", frame(0x82, "abc", true),
                  "WebSocket protocol error: Received a masked frame from server"},
        FrameCase{"ReservedBit", frame(0xC2, "abc"),
                  "WebSocket protocol error: Reserved bits are non-zero"},
        FrameCase{"UnknownOpcode", frame(0x83, "abc"),
                  "WebSocket protocol error: Encountered invalid opcode"},
        FrameCase{"UnknownControl", frame(0x8B, "abc"),
                  "WebSocket protocol error: Encountered invalid opcode"},
        FrameCase{"FragmentedPing", frame(0x09, "abc"),
                  "WebSocket protocol error: Fragmented control frame"},
        FrameCase{"LongPing", frame(0x89, std::string(126, 'p')),
                  "WebSocket protocol error: Control frame too big (payload must be 125 bytes or "
                  "less)"},
        FrameCase{"LoneContinuation", frame(0x80, "abc"),
                  "WebSocket protocol error: Continue frame but nothing to continue"},
        FrameCase{"InterruptedFragments", concat({frame(0x02, "ab"), frame(0x82, "cd")}),
                  "WebSocket protocol error: While waiting for more fragments received: Data"},
        FrameCase{"BadUtf8Text",
                  frame(0x81,
                        "a\xff"
                        "b"),
                  "UTF-8 encoding error"},
        FrameCase{"SurrogateInText", frame(0x81, "\xed\xa0\x80"), "UTF-8 encoding error"},
        FrameCase{"OverlongInText", frame(0x81, "\xc0\xaf"), "UTF-8 encoding error"},
        FrameCase{"OneByteClose", frame(0x88, "\x03"),
                  "WebSocket protocol error: Invalid close sequence"},
        FrameCase{"ReservedCloseCode", frame(0x88, "\x03\xed"),
                  "WebSocket protocol error: Invalid close sequence"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WsClient, FramesAtTheLimitsAreRead) {
  server_.serve([&](Peer& peer) {
    peer.upgrade();
    peer.send(concat({frame(0x82, std::string(50, 'a')), frame(0x02, std::string(50, 'b')),
                      frame(0x80, std::string(50, 'c'))}));
    peer.shutdown_write();
  });
  EXPECT_EQ(with_stream(
                server_.url(), [](WsBytes& ws) { return read_all(ws, 1000); },
                WsLimits{.max_message = 100, .max_frame = 50}),
            std::string(50, 'a') + std::string(50, 'b') + std::string(50, 'c'));
}

// `n` bytes that differ from their neighbours, so a byte masked with the wrong key byte shows.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>('a' + (i * 7) % 26);
  return out;
}

TEST_F(WsClient, EachWriteIsOneMaskedBinaryMessage) {
  auto writes = [](WsBytes& ws) -> asio::awaitable<std::string> {
    std::string out;
    std::array<asio::const_buffer, 2> two = {asio::buffer("ab", 2), asio::buffer("cd", 2)};
    auto [ec1, n1] = co_await ws.async_write_some(two, use_tuple);
    out += fmt::format("{} ", n1);
    // Pieces that end off the mask's four-byte phase, long enough to be masked in blocks.
    const std::string odd = pattern(17) + pattern(45);
    std::array<asio::const_buffer, 2> uneven = {asio::buffer(odd.data(), 17),
                                                asio::buffer(odd.data() + 17, 45)};
    auto [ec2, n2] = co_await ws.async_write_some(uneven, use_tuple);
    out += fmt::format("{} ", n2);
    std::string medium(300, 'm');
    std::string large(70000, 'L');
    for (const std::string* s : {&medium, &large}) {
      auto [ec, n] = co_await ws.async_write_some(asio::buffer(*s), use_tuple);
      out += fmt::format("{} ", n);
    }
    auto [sec] = co_await ws.async_shutdown(use_tuple);
    out += sec ? sec.message() : "closed";
    auto [wec, wn] = co_await ws.async_write_some(asio::buffer("late", 4), use_tuple);
    out += " / " + wec.message();
    // The server answers the Close; the stream then ends.
    out += " / " + co_await read_all(ws, 16) + "end";
    co_return out;
  };
  for (const bool from_strand : {false, true}) {
    SCOPED_TRACE(from_strand ? "from the strand" : "from the caller's context");
    std::vector<Peer::ClientFrame> frames;
    server_.serve([&](Peer& peer) {
      peer.upgrade();
      while (auto f = peer.read_frame()) {
        frames.push_back(*f);
        if (f->opcode == 0x8 || frames.size() > 5)
          break;
      }
      peer.send(frame(0x88, ""));
      peer.shutdown_write();
    });
    std::string got = with_stream(server_.url(), [&](WsBytes& ws) {
      return from_strand ? on_strand(ws, [&] { return writes(ws); }) : writes(ws);
    });
    server_.join();
    EXPECT_EQ(got,
              "4 62 300 70000 closed / WebSocket protocol error: Sending after closing is not "
              "allowed / end");
    ASSERT_EQ(frames.size(), 5u);
    const std::string expected[4] = {"abcd", pattern(17) + pattern(45), std::string(300, 'm'),
                                     std::string(70000, 'L')};
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(frames[i].fin);
      EXPECT_TRUE(frames[i].masked);
      EXPECT_EQ(frames[i].opcode, 0x2);
      EXPECT_EQ(std::string(frames[i].payload.begin(), frames[i].payload.end()), expected[i]);
    }
    EXPECT_NE(frames[2].mask, frames[3].mask);
    EXPECT_EQ(frames[4].opcode, 0x8);
    EXPECT_TRUE(frames[4].payload.empty());
  }
}

// Written messages wait in the outgoing buffer until a flush, or until the buffer holds more
// than 128 KiB, when they go out without one.
TEST_F(WsClient, WritesWaitInTheOutgoingBufferUntilAFlushOrItsBound) {
  for (const bool from_strand : {false, true}) {
    SCOPED_TRACE(from_strand ? "from the strand" : "from the caller's context");
    std::promise<void> written, checked, got_large;
    auto written_f = written.get_future();
    auto checked_f = checked.get_future();
    auto got_large_f = got_large.get_future();
    bool early = true;
    std::vector<Peer::ClientFrame> frames;
    server_.serve([&](Peer& peer) {
      peer.upgrade();
      if (written_f.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready)
        return;
      early = peer.has_input_now();
      checked.set_value();
      while (frames.size() < 3) {
        auto f = peer.read_frame();
        if (!f)
          return;
        frames.push_back(*f);
      }
      got_large.set_value();
      if (auto f = peer.read_frame())
        frames.push_back(*f);
      peer.send(frame(0x88, ""));
      peer.shutdown_write();
    });
    auto writes = [&](WsBytes& ws) -> asio::awaitable<std::string> {
      for (const char* piece : {"ab", "cd"}) {
        auto [ec, n] = co_await ws.async_write_some(asio::buffer(piece, 2), use_tuple);
        if (ec || n != 2)
          co_return "write failed";
      }
      written.set_value();
      if (checked_f.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready)
        co_return "server gone";
      auto [fec] = co_await ws.async_flush(use_tuple);
      if (fec)
        co_return "flush: " + fec.message();
      const std::string large(129 * 1024, 'L');
      auto [lec, ln] = co_await ws.async_write_some(asio::buffer(large), use_tuple);
      if (lec || ln != large.size())
        co_return "large write failed";
      if (got_large_f.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready)
        co_return "the large message stayed in the buffer";
      auto [sec] = co_await ws.async_shutdown(use_tuple);
      co_return sec ? sec.message() : "closed";
    };
    std::string got = with_stream(server_.url(), [&](WsBytes& ws) {
      return from_strand ? on_strand(ws, [&] { return writes(ws); }) : writes(ws);
    });
    server_.join();
    EXPECT_EQ(got, "closed");
    EXPECT_FALSE(early) << "a message reached the network before a flush";
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "ab");
    EXPECT_EQ(std::string(frames[1].payload.begin(), frames[1].payload.end()), "cd");
    EXPECT_EQ(frames[2].payload.size(), 129u * 1024);
    EXPECT_EQ(frames[3].opcode, 0x8);
  }
}

// The multiplexer writes and flushes from the adapter's strand. A message that fits in the
// outgoing buffer is queued there and then, and a flush the socket takes at once is sent there
// and then; each completes in the strand's next turn.
TEST_P(WsClientOver, ASmallWriteAndItsFlushFinishWithinTwoTurnsOfTheStrand) {
  std::optional<Peer::ClientFrame> sent;
  int turns_taken = -1;
  server_.serve([&](Peer& peer) {
    peer.upgrade();
    sent = peer.read_frame();
    peer.send(frame(0x88, ""));
    peer.shutdown_write();
  });
  std::string got = with_stream(server_.url(), [&](WsBytes& ws) {
    return on_strand(ws, [&]() -> asio::awaitable<std::string> {
      bool done = false;
      std::string failure;
      ws.async_write_some(asio::buffer("ping", 4), [&](boost::system::error_code ec, std::size_t) {
        if (ec)
          failure = "write: " + ec.message();
        ws.async_flush([&](boost::system::error_code fec) {
          if (fec)
            failure = "flush: " + fec.message();
          done = true;
        });
      });
      const int turns = co_await turns_until(ws, done);
      if (!done)
        co_return "the flush never finished";
      if (!failure.empty())
        co_return failure;
      turns_taken = turns;
      co_return co_await read_all(ws, 16) + "end";
    });
  });
  server_.join();
  EXPECT_EQ(got, "end");
  EXPECT_GE(turns_taken, 0);
  EXPECT_LE(turns_taken, 2);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(std::string(sent->payload.begin(), sent->payload.end()), "ping");
}

// The multiplexer's reader reads from the strand and cannot cancel. When nothing whole is buffered
// its read is the socket's own, and the socket's completion hands the message over at once, in
// the same turn.
TEST_P(WsClientOver, AReadFromTheStrandFinishesInTheTurnTheSocketsBytesArrive) {
  // One thread: the socket's completion reaches the strand's queue in a fixed order, so the count
  // of turns does not depend on how fast another thread takes it there.
  threads_ = 1;
  std::promise<void> sent;
  auto sent_f = sent.get_future();
  int turns_taken = -1;
  server_.serve([&](Peer& peer) {
    peer.upgrade();
    (void)peer.read_frame();
    peer.send(frame(0x82, "pong"));
    sent.set_value();
    (void)peer.read_frame();
    peer.send(frame(0x88, ""));
    peer.shutdown_write();
  });
  std::string got = with_stream(server_.url(), [&](WsBytes& ws) {
    return on_strand(ws, [&]() -> asio::awaitable<std::string> {
      // The message is sent only once the opening handshake is long done, so it is in the
      // socket, not in what the handshake read ahead.
      auto [wec, wn] = co_await ws.async_write_some(asio::buffer("go", 2), use_tuple);
      auto [fec] = co_await ws.async_flush(use_tuple);
      if (wec || fec)
        co_return "write failed";
      if (sent_f.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready)
        co_return "the server sent nothing";
      bool done = false;
      std::array<char, 16> buf{};
      std::size_t n = 0;
      boost::system::error_code ec;
      ws.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t k) {
        ec = e;
        n = k;
        done = true;
      });
      const int turns = co_await turns_until(ws, done);
      if (!done)
        co_return "the read never finished";
      if (ec || std::string_view(buf.data(), n) != "pong")
        co_return "read " + std::string(buf.data(), n) + ": " + ec.message();
      turns_taken = turns;
      co_return co_await close_and_read_to_end(ws);
    });
  });
  server_.join();
  EXPECT_EQ(got, "end");
  EXPECT_GE(turns_taken, 0);
  EXPECT_LE(turns_taken, 1);
}

// A flush from the strand that the socket takes only in part hands the rest to the writer that
// waits for room: with a server that keeps its receive buffer small, every message still arrives
// whole and in order.
TEST_P(WsClientOver, AFlushFromTheStrandThatTheSocketTakesInPartFinishesLater) {
  constexpr int MESSAGES = 40;
  constexpr std::size_t SIZE = 100 * 1024;
  server_.set_receive_buffer(4096);
  std::vector<Peer::ClientFrame> frames;
  server_.serve([&](Peer& peer) {
    peer.upgrade();
    while (auto f = peer.read_frame()) {
      frames.push_back(*f);
      if (f->opcode == 0x8)
        break;
    }
    peer.send(frame(0x88, ""));
    peer.shutdown_write();
  });
  std::string got = with_stream(server_.url(), [&](WsBytes& ws) {
    return on_strand(ws, [&]() -> asio::awaitable<std::string> {
      for (int i = 0; i < MESSAGES; ++i) {
        const std::string message(SIZE, static_cast<char>('a' + i % 26));
        auto [ec, n] = co_await ws.async_write_some(asio::buffer(message), use_tuple);
        if (ec || n != SIZE)
          co_return fmt::format("write {}: {}", i, ec.message());
        auto [fec] = co_await ws.async_flush(use_tuple);
        if (fec)
          co_return fmt::format("flush {}: {}", i, fec.message());
      }
      co_return co_await close_and_read_to_end(ws);
    });
  });
  server_.join();
  EXPECT_EQ(got, "end");
  ASSERT_EQ(frames.size(), std::size_t{MESSAGES + 1});
  for (int i = 0; i < MESSAGES; ++i) {
    EXPECT_EQ(frames[i].opcode, 0x2);
    EXPECT_EQ(frames[i].payload, Bytes(SIZE, static_cast<std::uint8_t>('a' + i % 26)))
        << "message " << i;
  }
  EXPECT_EQ(frames[MESSAGES].opcode, 0x8);
}

// Opened for a connection thread (as the daemon's entry hands one down) the connection's strand
// runs on it, not on the runtime that opened it; the multiplexer and the data streams over it
// follow it there.
TEST_F(WsClient, TheConnectionRunsOnTheConnectionThreadItIsOpenedFor) {
  server_.serve([](Peer& peer) {
    peer.upgrade();
    peer.shutdown_write();
  });
  core::ConnectionThreads threads(1);
  std::promise<std::thread::id> connection_thread;
  asio::post(threads.next(), [&] { connection_thread.set_value(std::this_thread::get_id()); });
  std::promise<std::thread::id> strand_thread;
  std::string got = with_stream(
      server_.url(),
      [&](WsBytes& ws) -> asio::awaitable<std::string> {
        asio::post(ws.get_executor(), [&] { strand_thread.set_value(std::this_thread::get_id()); });
        co_return "ok";
      },
      {}, threads.next());
  server_.join();
  EXPECT_EQ(got, "ok");
  auto strand_f = strand_thread.get_future();
  ASSERT_EQ(strand_f.wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
  const auto on = strand_f.get();
  EXPECT_EQ(on, connection_thread.get_future().get());
  EXPECT_NE(on, std::this_thread::get_id());
}

TEST_P(WsClientOver, PingsWhileAWriteIsBlockedOweOnePongForTheLatest) {
  // One thread: the resident size is the subject, and with many a sanitizer's per-thread
  // allocator caches hold on to what the other threads freed.
  threads_ = 1;
  // 12 MiB of Pings at the most a control frame carries; queued one Pong each, they would be
  // 12 MiB of Pongs waiting behind the blocked write.
  constexpr std::size_t PINGS = 100000;
  constexpr std::size_t BIG = 32u << 20;  // well beyond what the sockets between us hold
  auto ping_payload = [](std::size_t i) { return fmt::format("{:0125}", i); };
  std::promise<void> pings_read;
  auto pings_read_done = pings_read.get_future();
  std::size_t base_rss = 0;
  std::size_t rss = 0;
  std::size_t big_bytes = 0;
  std::vector<std::string> pongs;
  std::string after;
  server_.serve([&](Peer& peer) {
    Bytes pings;
    for (std::size_t i = 0; i < PINGS; ++i) {
      auto f = frame(0x89, ping_payload(i));
      pings.insert(pings.end(), f.begin(), f.end());
    }
    std::vector<std::uint8_t> rest(BIG);
    peer.upgrade();
    // The start of the client's big message: it is queued, and its write is in progress.
    std::uint8_t head[14];
    if (!peer.read_exact(head, sizeof head))
      return;
    base_rss = ostreld::testing::figures_of(getpid()).rss_kib;
    peer.send(pings);
    peer.send(frame(0x82, "done"));
    if (pings_read_done.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready)
      return;
    rss = ostreld::testing::figures_of(getpid()).rss_kib;
    // Now read: the rest of the big message, then what the client owed and wrote since.
    if (!peer.read_exact(rest.data(), rest.size()))
      return;
    big_bytes = BIG;
    while (auto f = peer.read_frame()) {
      if (f->opcode == 0xA) {
        pongs.emplace_back(f->payload.begin(), f->payload.end());
        continue;
      }
      after.assign(f->payload.begin(), f->payload.end());
      break;
    }
    peer.send(frame(0x82, "bye"));
    peer.shutdown_write();
  });
  std::string got = with_stream(server_.url(), [&](WsBytes& ws) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::string big(BIG, 'B');
    auto writer = core::spawn(ex, [](WsBytes& ws, std::string& data) -> asio::awaitable<bool> {
      auto [ec, n] = co_await ws.async_write_some(asio::buffer(data), use_tuple);
      co_return !ec && n == data.size();
    }(ws, big));
    std::array<char, 16> buf{};
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(buf), use_tuple);
    std::string out(buf.data(), ec ? 0 : n);
    pings_read.set_value();
    auto wrote = co_await writer.join();
    out += wrote && *wrote ? " wrote" : " write failed";
    auto [aec, an] = co_await ws.async_write_some(asio::buffer("after", 5), use_tuple);
    // Written messages wait in the outgoing buffer until a flush.
    if (!aec)
      std::tie(aec) = co_await ws.async_flush(use_tuple);
    out += aec ? " " + aec.message() : " after";
    out += " " + co_await read_all(ws, 16);
    co_return out;
  });
  server_.join();
  EXPECT_EQ(got, "done wrote after bye");
  EXPECT_EQ(big_bytes, BIG);
  ASSERT_EQ(pongs.size(), 1u) << "Pongs sent after the blocked write";
  EXPECT_EQ(pongs[0], ping_payload(PINGS - 1));
  EXPECT_EQ(after, "after");
  EXPECT_LE(rss, base_rss + 4 * 1024) << "rss " << base_rss << " KiB -> " << rss << " KiB";
}

TEST(WsUrl, ReadsTargetHostPortAndHostHeader) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* target;
  };
  for (const Case& c : {
           Case{"ws://localhost/tunnel", false, "localhost", 80, "localhost", "/tunnel"},
           Case{"wss://relay.example.com", true, "relay.example.com", 443, "relay.example.com",
                "/"},
           Case{"wss://a:b@relay.example.com:8443/x?y=1#z", true, "relay.example.com", 8443,
                "relay.example.com:8443", "/x?y=1"},
           Case{"ws://[::1]:9000?q", false, "::1", 9000, "[::1]:9000", "/?q"},
           Case{"ws://u@v@127.0.0.1:1/", false, "127.0.0.1", 1, "v@127.0.0.1:1", "/"},
       }) {
    auto parsed = parse_ws_url(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed->secure, c.secure) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->host_header, c.host_header) << c.url;
    EXPECT_EQ(parsed->target, c.target) << c.url;
  }
  struct Bad {
    const char* url;
    const char* error;
  };
  for (const Bad& b : {Bad{"wss://", "URL error: No host name in the URL"},
                       Bad{"wss:relay", "URL error: No host name in the URL"},
                       Bad{"wss://user@/", "URL error: URL contains empty host name"},
                       Bad{"wss://:443/", "URL error: URL contains empty host name"},
                       Bad{"wss://[::1", "HTTP format error: invalid authority"},
                       Bad{"wss://[nope]/", "HTTP format error: invalid authority"},
                       Bad{"wss://host:99999/", "HTTP format error: invalid port"},
                       Bad{"wss://host:8a/", "HTTP format error: invalid port"},
                       Bad{"wss://ho st/", "HTTP format error: invalid uri character"},
                       Bad{"wss://host/\r\nX: y", "HTTP format error: invalid uri character"},
                       Bad{"ftp://host/", "URL error: URL scheme not supported"}}) {
    auto parsed = parse_ws_url(b.url);
    ASSERT_FALSE(parsed) << b.url;
    EXPECT_EQ(parsed.error().to_string(), b.error) << b.url;
  }
}

TEST(WsServerName, DnsNamesAndAddressesOnly) {
  for (const char* ok :
       {"relay.example.com", "localhost", "a-b.c_d.io", "127.0.0.1", "::1", "example.com."}) {
    EXPECT_TRUE(is_valid_server_name(ok)) << ok;
  }
  for (const char* bad : {"", "bad name", "-lead.example", "trail-.example", "a..b", "1.2.3",
                          "caf\xc3\xa9.example", "exa!mple.com"}) {
    EXPECT_FALSE(is_valid_server_name(bad)) << bad;
  }
}

TEST(WsAccept, MatchesTheRfcExample) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace ostreld::tunnel
