// connect_relay against the Go test relay (gorilla WebSocket, hashicorp Yamux): the relay side
// of the session handshake is an independent implementation, scripted to misbehave.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "ostreld/core/async.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/go_relay.hpp"
#include "ostreld/testing/temp_dir.hpp"
#include "ostreld/tunnel/relay.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every run below is bounded by this; when it passes, `run` returns empty and the fixtures report
// "timed out".
constexpr auto WAIT = 20s;

using testing::GoRelay;

// The Go relay of the test peers, with `flags`.
testing::GoRelayOptions relay_options(std::vector<std::string> flags = {}) {
  testing::GoRelayOptions options;
  // The relay program is found under the directory that `OSTRELD_PEERS_DIR` names when the tests
  // are built.
  options.program = std::string(OSTRELD_PEERS_DIR) + "/relay";
  options.flags = std::move(flags);
  return options;
}

// The port of a `host:port` address.
std::string port_of(const std::string& address) {
  // `rfind` takes the last colon, so "[::1]:8443" gives "8443". With no colon, npos + 1 wraps to 0
  // and the whole string comes back.
  return address.substr(address.rfind(':') + 1);
}

// The shared runner on the test's context; then what the work left behind (a posted close)
// runs, before the test looks.
template <class T>
std::optional<testing::TaskValue<T>> run(asio::io_context& ctx, asio::awaitable<T> work) {
  auto result = testing::run(ctx, std::move(work), WAIT);
  // `poll` runs only the handlers that are already ready, then returns without waiting for more.
  ctx.poll();
  return result;
}

// Parsed once from a fixed literal; the dereference relies on the parse succeeding.
const core::DaemonId CLAIMED = *core::DaemonId::parse("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b");

std::string hex(std::span<const std::uint8_t> bytes) {
  // Two lowercase hex digits per byte, so {0x0a, 0xff} gives "0aff".
  std::string out;
  for (auto b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// Each test gets its own `io_context`, a freshly generated identity and a Go relay started with no
// extra flags. `SetUp` stops the test when the relay failed to start.
class RelayConnect : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.started()); }

  // open_relay_session's error text, or "ok".
  std::string session_outcome(const std::string& url, const TlsRoots& roots) {
    // The lambda captures by reference, which is sound because `run` completes before this
    // function returns.
    auto result = run(ctx_, [&]() -> asio::awaitable<std::string> {
      auto session =
          co_await open_relay_session(url, identity_, CLAIMED, roots, ctx_.get_executor());
      if (!session)
        co_return session.error().to_string();
      co_return std::string("ok");
    }());
    // An empty result from `run` means `WAIT` passed, which is reported as "timed out".
    return result.value_or("timed out");
  }

  asio::io_context ctx_;
  core::Identity identity_ = *core::Identity::generate();
  GoRelay relay_{relay_options()};
  TlsRoots no_roots_ = TlsRoots::from_pem("");
};

TEST_F(RelayConnect, HandshakeSucceedsAndTheRelayVerifiesTheSignature) {
  // The relay's behaviour is chosen by a script name sent as a command before the client connects.
  relay_.command("script ok");
  struct Outcome {
    std::string error;
    std::optional<RelaySession> session;
  };
  auto result = run(ctx_, [&]() -> asio::awaitable<Outcome> {
    auto session = co_await open_relay_session(relay_.url(), identity_, CLAIMED, no_roots_,
                                               ctx_.get_executor());
    if (!session)
      co_return Outcome{session.error().to_string(), std::nullopt};
    co_return Outcome{"", std::move(*session)};
  }());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->session.has_value()) << result->error;
  EXPECT_EQ(result->session->assigned.daemon_id, CLAIMED);
  EXPECT_EQ(result->session->assigned.org_id.to_string(), "org-test");
  // Nothing beyond the handshake was read ahead, so the multiplexer starts from an empty buffer.
  EXPECT_EQ(result->session->stream.buffered(), 0u);

  // Events are looked up by prefix in the relay's report.
  auto connected = relay_.event("connected ");
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, "EVENT connected /tunnel");
  auto hello = relay_.event("hello ");
  ASSERT_TRUE(hello);
  // The public key is written as decimal bytes joined by commas, such as "1,255", which is how the
  // JSON body lists it.
  std::string pubkey_list;
  for (auto b : identity_.public_key()) {
    pubkey_list += (pubkey_list.empty() ? "" : ",") + std::to_string(b);
  }
  const std::string body =
      fmt::format(R"({{"daemon_id":"{}","pubkey_bytes":[{}]}})", CLAIMED.to_string(), pubkey_list);
  // The expected event shows the body in quotes, with each " written as \".
  std::string quoted;
  for (char c : body)
    quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  // The hello event carries the claimed id, the public key in hex and the body the relay received.
  EXPECT_EQ(*hello, fmt::format("EVENT hello {} {} \"{}\"", CLAIMED.to_string(),
                                hex(identity_.public_key()), quoted));
  auto response = relay_.event("response ");
  ASSERT_TRUE(response);
  // Only the start is checked: the relay verified the response, and whatever follows "true " is
  // not compared.
  EXPECT_TRUE(response->starts_with("EVENT response true ")) << *response;
  EXPECT_TRUE(relay_.event("session " + CLAIMED.to_string()));
}

struct ScriptCase {
  const char* script;
  // The error text the attempt must end with, or "ok" when the handshake must succeed.
  std::string expected;
  // The expected text is only the beginning of the error text.
  bool prefix = false;
};

// Combines the relay fixture with one `ScriptCase` per test.
class RelayScripts : public RelayConnect, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(RelayScripts, EndWithTheExactError) {
  const ScriptCase& c = GetParam();
  relay_.command(fmt::format("script {}", c.script));
  std::string text = session_outcome(relay_.url(), no_roots_);
  // Prefix cases end in text that varies from run to run, so only the start is compared.
  if (c.prefix) {
    EXPECT_TRUE(text.starts_with(c.expected)) << text;
  } else {
    EXPECT_EQ(text, c.expected);
  }
}

// Differs from `CLAIMED` only in its last character.
const std::string OTHER_ID = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a40";

INSTANTIATE_TEST_SUITE_P(
    Handshake, RelayScripts,
    ::testing::Values(
        ScriptCase{"reject", "handshake rejected: daemon not enrolled"},
        ScriptCase{"reject-detail-first", "handshake rejected: daemon not enrolled"},
        ScriptCase{"reject-array", "handshake rejected: daemon not enrolled"},
        ScriptCase{"reject-response", "handshake rejected: key revoked"},
        ScriptCase{"accept-early", "wsproto error: relay accepted before challenge/response"},
        ScriptCase{"other-id",
                   "auth/signature error: relay assigned a different daemon id: claimed "
                   "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b, got " +
                       OTHER_ID},
        ScriptCase{"blank-org", "wsproto error: invalid identifier: empty org id", true},
        ScriptCase{"big-length", "wsproto error: handshake frame exceeds cap"},
        ScriptCase{"close-mid-length", "io error: early eof"},
        ScriptCase{"close-mid-body", "io error: early eof"},
        ScriptCase{"empty-first", "wsproto error: expected challenge or rejection after hello"},
        ScriptCase{"bad-nonce", "wsproto error: expected challenge or rejection after hello"},
        ScriptCase{"capital-outcome", "wsproto error: expected challenge or rejection after hello"},
        ScriptCase{"empty-second", "wsproto error: EOF while parsing a value at line 1 column 0"},
        ScriptCase{"second-challenge",
                   "wsproto error: missing field `outcome` at line 1 column 75"},
        ScriptCase{"bad-text", "io error: UTF-8 encoding error"},
        ScriptCase{"huge-message", "io error: Space limit exceeded: ", true},
        ScriptCase{"http-403", "connect failed: HTTP error: 403 Forbidden"},
        ScriptCase{"http-500", "connect failed: HTTP error: 500 Internal Server Error"},
        // Frames split over messages, coalesced, or mixed with other messages read the same.
        ScriptCase{"split", "ok"}, ScriptCase{"coalesce", "ok"}, ScriptCase{"noise", "ok"},
        ScriptCase{"exact-cap", "ok"},
        // Other text forms of the claimed id are the same id.
        ScriptCase{"upper-id", "ok"}, ScriptCase{"simple-id", "ok"}, ScriptCase{"braced-id", "ok"}),
    [](const auto& info) {
      // GoogleTest parameter names allow only letters, digits and underscores, so
      // "reject-detail-first" becomes "reject_detail_first".
      std::string name = info.param.script;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(RelayConnect, PingsBetweenFramesAreAnswered) {
  relay_.command("script noise");
  // The noise script sends a ping between handshake frames, and the relay records the payload of
  // the pong it gets back.
  EXPECT_EQ(session_outcome(relay_.url(), no_roots_), "ok");
  auto pong = relay_.event("pong ");
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, "EVENT pong \"p1\"");
}

TEST_F(RelayConnect, BytesSharingTheLastFrameMessageStayBuffered) {
  relay_.command("script coalesce");
  auto first = run(ctx_, [&]() -> asio::awaitable<std::string> {
    auto session = co_await open_relay_session(relay_.url(), identity_, CLAIMED, no_roots_,
                                               ctx_.get_executor());
    if (!session)
      co_return session.error().to_string();
    // A Yamux header is 12 bytes, so exactly one header arrived with the last handshake message
    // and must stay buffered.
    if (session->stream.buffered() != 12) {
      co_return fmt::format("buffered {}", session->stream.buffered());
    }
    // A Yamux window update with SYN for stream 2: the relay's first stream.
    std::array<std::uint8_t, 12> header{};
    // This read is served from the buffered bytes, not from a new WebSocket message.
    auto [ec, n] = co_await asio::async_read(session->stream, asio::buffer(header),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return ec.message();
    co_return hex(header);
  }());
  ASSERT_TRUE(first);
  // The first 16 hex digits are the first 8 bytes (version, type, flags and stream id); the 4-byte
  // length is not compared.
  EXPECT_EQ(first->substr(0, 16), "0001000100000002");
}

TEST_F(RelayConnect, ConnectRelayHandsTheLeftoverBytesToTheMultiplexer) {
  relay_.command("script coalesce");
  auto got = run(ctx_, [&]() -> asio::awaitable<std::string> {
    auto connection =
        co_await connect_relay(relay_.url(), identity_, CLAIMED, no_roots_, ctx_.get_executor());
    if (!connection)
      co_return connection.error().to_string();
    // The relay's first stream comes from the leftover bytes, so losing them would leave this
    // accept waiting.
    auto stream = co_await connection->mux->accept_inbound();
    if (!stream)
      co_return stream.error().to_string();
    // Exactly 11 bytes, the length of "relay-first".
    std::array<char, 11> data{};
    auto [ec, n] =
        co_await asio::async_read(*stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return ec.message();
    co_return std::string(data.data(), n);
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "relay-first");
}

TEST_F(RelayConnect, StreamsOpenedOverTheRelayCarryData) {
  relay_.command("script ok");
  auto got = run(ctx_, [&]() -> asio::awaitable<std::string> {
    auto connection =
        co_await connect_relay(relay_.url(), identity_, CLAIMED, no_roots_, ctx_.get_executor());
    if (!connection)
      co_return connection.error().to_string();
    std::string echoed;
    // Three streams in turn, carrying 200,000, 200,001 and 200,002 bytes of 'a', 'b' and 'c'. Each
    // must come back before the next one opens, and the result "012" records all three.
    for (int i = 0; i < 3; ++i) {
      auto stream = co_await connection->mux->open_stream();
      if (!stream)
        co_return stream.error().to_string();
      // Larger than one WebSocket frame of the relay and one Yamux data frame.
      std::string payload(200000 + i, static_cast<char>('a' + i));
      auto [wec, wn] = co_await asio::async_write(*stream, asio::buffer(payload),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec)
        co_return wec.message();
      std::string back(payload.size(), '\0');
      auto [rec, rn] = co_await asio::async_read(*stream, asio::buffer(back),
                                                 asio::as_tuple(asio::use_awaitable));
      if (rec)
        co_return rec.message();
      if (back != payload)
        co_return fmt::format("stream {} came back changed", i);
      echoed += std::to_string(i);
    }
    co_return echoed;
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "012");
}

// A relay that never answers leaves connect_relay waiting; abandoning it (as the supervisor's
// shutdown race does) closes the connection.
TEST_F(RelayConnect, AbandonedWhileTheRelayIsSilentClosesTheConnection) {
  using namespace asio::experimental::awaitable_operators;
  // The silent script never answers the hello, so `connect_relay` waits until the race below drops
  // it.
  relay_.command("script silent");
  auto winner = run(ctx_, [&]() -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto raced =
        co_await (connect_relay(relay_.url(), identity_, CLAIMED, no_roots_, ctx_.get_executor()) ||
                  timer.async_wait(asio::use_awaitable));
    // Result index 1 means the 300 ms timer finished first.
    co_return raced.index() == 1 ? "timer" : "connect_relay";
  }());
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, "timer");
  EXPECT_TRUE(relay_.event("hello "));
  // The relay sees the connection close after `connect_relay` was abandoned.
  EXPECT_TRUE(relay_.event("closed"));
}

TEST_F(RelayConnect, AbandonedBeforeTheUpgradeAnswerClosesTheConnection) {
  using namespace asio::experimental::awaitable_operators;
  // A bare socket bound to port 0 on loopback, so the kernel picks a free port.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  listen(listener, 1);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose, for the URL below.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Accepts, reads the request and never answers; reports when the client goes away.
  std::promise<std::string> seen;
  std::thread server([&] {
    pollfd p{listener, POLLIN, 0};
    // Waits up to 20 seconds for the client to connect.
    if (poll(&p, 1, 20000) <= 0)
      return seen.set_value("no connection");
    int fd = accept(listener, nullptr, nullptr);
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd q{fd, POLLIN, 0};
      // Twenty seconds with neither data nor end of input means the client kept the connection
      // open.
      if (poll(&q, 1, 20000) <= 0) {
        got = "still open";
        break;
      }
      ssize_t n = read(fd, buf, sizeof buf);
      // A read of 0 or less ends the loop; " then closed" is added only after part of the request
      // was seen.
      if (n <= 0) {
        got += got.empty() ? "" : " then closed";
        break;
      }
      // Keeps the first 14 characters of the first read, exactly "GET / HTTP/1.1".
      if (got.empty())
        got = std::string(buf, static_cast<std::size_t>(n)).substr(0, 14);
    }
    close(fd);
    seen.set_value(got);
  });
  auto winner = run(ctx_, [&]() -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto raced = co_await (connect_relay(fmt::format("ws://127.0.0.1:{}/", ntohs(addr.sin_port)),
                                         identity_, CLAIMED, no_roots_, ctx_.get_executor()) ||
                           timer.async_wait(asio::use_awaitable));
    co_return raced.index() == 1 ? "timer" : "connect_relay";
  }());
  // The thread ends once the client closes or 20 seconds pass, so it is joined before its result
  // is read.
  server.join();
  close(listener);
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, "timer");
  // The request arrived and the connection then closed, because abandoning the attempt closed it.
  EXPECT_EQ(seen.get_future().get(), "GET / HTTP/1.1 then closed");
}

// Cancelled while it waits for the upgrade answer or for the relay's challenge, the attempt
// reports the cancellation, the error every cancelled stream operation has, not a failure to
// connect or a broken handshake.
TEST_F(RelayConnect, AnAbortedAttemptReportsTheCancellation) {
  // Completes the TCP handshake in the kernel and never accepts or answers.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog of 4, the kernel completes the TCP handshake although nothing ever calls
  // accept.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  relay_.command("script silent");
  // The first URL stalls before the upgrade answer and the second, the silent relay, stalls before
  // the challenge, so both waits are covered.
  for (const std::string& url :
       {fmt::format("ws://127.0.0.1:{}/", ntohs(addr.sin_port)), relay_.url()}) {
    auto outcome = run(ctx_, [&]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      // The attempt's own result, as text: what a caller that was cancelled gets back.
      auto body = [&]() -> asio::awaitable<std::string> {
        auto r = co_await connect_relay(url, identity_, CLAIMED, no_roots_, ctx_.get_executor());
        co_return r ? std::string("connected") : r.error().to_string();
      };
      // Spawned as a task so it can be aborted from outside.
      auto attempt = core::spawn(ex, body());
      asio::steady_timer waiting(ex, 300ms);
      // Waits 300 ms so the attempt is well inside its wait before the abort.
      co_await waiting.async_wait(asio::as_tuple(asio::use_awaitable));
      attempt.abort();
      auto joined = co_await attempt.join();
      // `join` is empty when the task ended without a value, which is reported as its own text.
      co_return joined ? *joined : std::string("the attempt did not end with a value");
    }());
    ASSERT_TRUE(outcome) << url;
    EXPECT_EQ(*outcome, "io error: Operation canceled (os error 125)") << url;
  }
  close(listener);
}

TEST_F(RelayConnect, RefusedUrlsOpenNoConnection) {
  // Each of these URLs is refused with an error that names the URL problem.
  EXPECT_EQ(session_outcome("http://127.0.0.1/", no_roots_),
            "connect failed: relay url must be ws(s)://, got http://127.0.0.1/");
  EXPECT_EQ(session_outcome("ws://10.0.0.1/", no_roots_),
            "connect failed: refusing plaintext ws:// to non-loopback relay 10.0.0.1: the session "
            "handshake + all workspace traffic would be cleartext. Use wss://.");
  EXPECT_EQ(session_outcome("ws://[::1", no_roots_),
            "connect failed: HTTP format error: invalid authority");
  EXPECT_EQ(session_outcome("wss://", no_roots_),
            "connect failed: URL error: No host name in the URL");
  EXPECT_EQ(session_outcome("wss://user@/x", no_roots_),
            "connect failed: URL error: URL contains empty host name");
}

TEST_F(RelayConnect, ARefusedTcpConnectionShowsTheOsError) {
  // A port that was just free: bind, read it back, close.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  EXPECT_EQ(session_outcome(fmt::format("ws://127.0.0.1:{}/", ntohs(addr.sin_port)), no_roots_),
            "connect failed: IO error: Connection refused (os error 111)");
}

// Members start in declaration order: the temporary directory, then its path, then the relay that
// receives the path through -tls-dir.
class RelayTls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.started()); }

  // Reads ca.pem from the directory given to the relay with -tls-dir.
  TlsRoots test_ca() const { return TlsRoots::from_pem(testing::read_file(dir_ / "ca.pem")); }

  std::string outcome(const std::string& url, const TlsRoots& roots) {
    auto result = run(ctx_, [&]() -> asio::awaitable<std::string> {
      auto session =
          co_await open_relay_session(url, identity_, CLAIMED, roots, ctx_.get_executor());
      if (!session)
        co_return session.error().to_string();
      co_return std::string("ok");
    }());
    return result.value_or("timed out");
  }

  ostreld::testing::TempDir temp_{"ostreld-relay-tls"};
  std::filesystem::path dir_ = temp_.path();
  GoRelay relay_{relay_options({"-tls-dir", dir_.string()})};
  asio::io_context ctx_;
  core::Identity identity_ = *core::Identity::generate();
};

TEST_F(RelayTls, HandshakeOverTlsWithTheTestCa) {
  EXPECT_EQ(
      outcome(fmt::format("wss://localhost:{}/tunnel", port_of(relay_.wss_address())), test_ca()),
      "ok");
  // The server name is sent; no ALPN protocol is offered.
  auto hello = relay_.event("tls-hello ");
  ASSERT_TRUE(hello);
  // The first quoted field is the server name sent, "localhost"; "-" stands for no ALPN protocol.
  EXPECT_EQ(*hello, "EVENT tls-hello \"localhost\" \"-\"");
  EXPECT_TRUE(relay_.event("session "));
}

// Megabytes both ways over TLS, through the Go relay's echo of the streams the daemon opens (Go's
// crypto/tls and hashicorp Yamux): what the client seals in batches and reads in large pieces
// comes back byte for byte, and the echo's end is the end of the stream.
TEST_F(RelayTls, AStreamCarriesMegabytesBothWaysIntact) {
  // 6 << 20 is 6,291,456 bytes of pseudo-random data. The fixed seed 7 makes each run send the
  // same bytes.
  std::vector<std::uint8_t> sent(6 << 20);
  std::mt19937 random(7);
  for (auto& b : sent)
    b = static_cast<std::uint8_t>(random());
  auto result = run(ctx_, [&]() -> asio::awaitable<std::string> {
    auto connection = co_await connect_relay(
        fmt::format("wss://localhost:{}/tunnel", port_of(relay_.wss_address())), identity_, CLAIMED,
        test_ca(), ctx_.get_executor());
    if (!connection)
      co_return connection.error().to_string();
    auto stream = co_await connection->mux->open_stream();
    if (!stream)
      co_return stream.error().to_string();
    std::vector<std::uint8_t> got;
    auto writer = [&]() -> asio::awaitable<void> {
      // Pieces of an odd size, so writes and records do not line up.
      for (std::size_t at = 0; at < sent.size();) {
        // Pieces of 100,003 bytes: 62 full pieces, then a last one of 91,270 bytes.
        const std::size_t n = std::min<std::size_t>(100'003, sent.size() - at);
        auto [ec, written] = co_await asio::async_write(*stream, asio::buffer(sent.data() + at, n),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec)
          co_return;
        at += n;
      }
      (void)co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
    };
    auto reader = [&]() -> asio::awaitable<void> {
      // Reads in 48 KiB (49,152-byte) pieces.
      std::vector<std::uint8_t> piece(48 * 1024);
      for (;;) {
        auto [ec, n] = co_await stream->async_read_some(asio::buffer(piece),
                                                        asio::as_tuple(asio::use_awaitable));
        // Bytes are appended before the error check, so data that arrives together with the end of
        // the stream is kept.
        got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec)
          co_return;
      }
    };
    using namespace asio::experimental::awaitable_operators;
    // `&&` runs the writer and the reader together and waits for both to finish.
    co_await (writer() && reader());
    if (got == sent)
      co_return std::string("ok");
    // When `got` is a shorter but equal prefix, the first difference is reported at `got.size()`.
    const auto differ = std::mismatch(got.begin(), got.end(), sent.begin(), sent.end());
    co_return fmt::format("{} of {} bytes back, the first difference at {}", got.size(),
                          sent.size(), differ.first - got.begin());
  }());
  EXPECT_EQ(result.value_or("timed out"), "ok");
}

TEST_F(RelayTls, AnAddressIsVerifiedWithoutServerName) {
  EXPECT_EQ(outcome(fmt::format("wss://127.0.0.1:{}/", port_of(relay_.wss_address())), test_ca()),
            "ok");
  auto hello = relay_.event("tls-hello ");
  ASSERT_TRUE(hello);
  // The server name is empty because TLS server names do not carry IP addresses, yet the
  // certificate is still verified and the handshake succeeds.
  EXPECT_EQ(*hello, "EVENT tls-hello \"\" \"-\"");
}

TEST_F(RelayTls, TheBuiltInRootsDoNotTrustTheTestCa) {
  // The built-in roots do not include the test CA, so the relay's certificate fails verification.
  EXPECT_EQ(outcome(fmt::format("wss://localhost:{}/", port_of(relay_.wss_address())),
                    TlsRoots::builtin()),
            "connect failed: IO error: invalid peer certificate: unable to get local issuer "
            "certificate");
}

TEST_F(RelayTls, PlainWebSocketPortFailsTheTlsHandshake) {
  std::string port = port_of(relay_.address());
  std::string text = outcome(fmt::format("wss://localhost:{}/", port), test_ca());
  // Only the prefix is checked; the rest of the TLS failure text varies.
  EXPECT_TRUE(text.starts_with("connect failed: IO error: ")) << text;
}

TEST(RelayTlsNames, ACertificateForAnotherNameIsRefused) {
  ostreld::testing::TempDir temp("ostreld-relay-tls");
  const std::filesystem::path dir = temp.path();
  {
    // The relay's certificate names only relay.invalid, so it matches neither host tried below.
    GoRelay relay(relay_options({"-tls-dir", dir.string(), "-tls-names", "relay.invalid"}));
    ASSERT_TRUE(relay.started());
    auto roots = TlsRoots::from_pem(testing::read_file(dir / "ca.pem"));
    asio::io_context ctx;
    auto identity = *core::Identity::generate();
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      auto text = run(ctx, [&]() -> asio::awaitable<std::string> {
        auto s = co_await open_relay_session(
            fmt::format("wss://{}:{}/", host, port_of(relay.wss_address())), identity, CLAIMED,
            roots, ctx.get_executor());
        co_return s ? std::string("ok") : s.error().to_string();
      }());
      ASSERT_TRUE(text);
      EXPECT_TRUE(text->starts_with("connect failed: IO error: invalid peer certificate: "))
          << *text;
      // The verification error must mention a name mismatch, for the host name and for the address
      // alike.
      EXPECT_NE(text->find("mismatch"), std::string::npos) << *text;
    }
  }
}

}  // namespace
}  // namespace ostreld::tunnel
