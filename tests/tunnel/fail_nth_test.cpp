// Every operation of the transport failed in turn: the multiplexer, the WebSocket framing and
// both handshakes followed by a multiplexer run a whole exchange over the failure-injecting test
// stream, with its Nth operation failing, for N = 1, 2, ... until the exchange succeeds. Each
// failing run must end (no hang), report a failure and never hand out wrong data.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostreld/core/async.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/core/ids.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/test_stream.hpp"
#include "ostreld/tunnel/dev_handshake.hpp"
#include "ostreld/tunnel/handshake.hpp"
#include "ostreld/tunnel/mux.hpp"
#include "ostreld/tunnel/ws_bytes.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using testing::TestStream;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
const error_code INJECTED = asio::error::connection_reset;
// Far more operations than any of these exchanges needs.
constexpr std::size_t MAX_RUNS = 400;

// How one run went: finished with the right result, or failed (with what).
struct Outcome {
  bool ok = false;
  std::string failure;
};

// Runs `exchange(n)` for n = 1, 2, ... until it succeeds; every run before must fail.
template <class Exchange>
void fail_each_operation_in_turn(Exchange exchange) {
  std::size_t n = 1;
  for (; n <= MAX_RUNS; ++n) {
    SCOPED_TRACE(::testing::Message() << "operation " << n << " fails");
    std::optional<Outcome> outcome;
    testing::run(
        [&](asio::any_io_executor ex) -> awaitable<void> { outcome = co_await exchange(ex, n); });
    ASSERT_TRUE(outcome.has_value());
    if (outcome->ok)
      break;
    EXPECT_FALSE(outcome->failure.empty());
  }
  ::testing::Test::RecordProperty("failing_runs", static_cast<int>(n - 1));
  EXPECT_LE(n, MAX_RUNS) << "the exchange never succeeded";
  // The exchange takes several operations, so several runs failed first.
  EXPECT_GT(n, 3u);
}

// Writes `data`, then the end of the sending direction.
awaitable<error_code> send_and_end(MuxStream& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), use_tuple);
  if (ec)
    co_return ec;
  auto [sec] = co_await s.async_shutdown(use_tuple);
  co_return sec;
}

// Reads to the end of the stream: the bytes, and the error that ended the reading (`eof` for
// the peer's end).
awaitable<std::pair<std::string, error_code>> read_to_end(MuxStream& s) {
  std::string out;
  std::array<char, 64> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    out.append(buf.data(), n);
    if (ec)
      co_return std::pair{out, ec};
  }
}

// Client side of the echo: opens a stream, sends "ping" and its end, reads "pong" to the end.
awaitable<Outcome> ping_pong(const Mux& mux) {
  auto s = co_await mux.open_stream();
  if (!s)
    co_return Outcome{false, s.error().to_string()};
  if (auto ec = co_await send_and_end(*s, "ping"))
    co_return Outcome{false, ec.message()};
  auto [back, ended] = co_await read_to_end(*s);
  if (back == "pong" && ended == asio::error::eof)
    co_return Outcome{true, {}};
  // A short answer is the failure showing; anything else is wrong data.
  EXPECT_TRUE(std::string("pong").starts_with(back)) << back;
  co_return Outcome{false, "answer " + back + ", then " + ended.message()};
}

// Server side of the echo: takes one stream, reads "ping" to its end, answers "pong".
awaitable<void> pong(std::shared_ptr<Mux> mux) {
  auto s = co_await mux->accept_inbound();
  if (!s)
    co_return;
  auto [got, ended] = co_await read_to_end(*s);
  if (got != "ping" || ended != asio::error::eof)
    co_return;
  (void)co_await send_and_end(*s, "pong");
}

TEST(FailNth, MuxEchoOverAFailingTransport) {
  fail_each_operation_in_turn([](asio::any_io_executor ex, std::size_t n) -> awaitable<Outcome> {
    auto [a, b] = TestStream::make_pair(ex);
    a.fail_op_at(n, INJECTED);
    auto server = std::make_shared<Mux>(std::move(b), MuxMode::Server);
    auto serving = core::spawn(ex, pong(server));
    Outcome out;
    {
      Mux client(std::move(a), MuxMode::Client);
      out = co_await ping_pong(client);
    }
    server.reset();
    (void)co_await serving.join();
    co_return out;
  });
}

TEST(FailNth, WebSocketFramingOverAFailingTransport) {
  // What the server sent: a fragmented message with a Ping inside, a second message, a Close.
  auto frame = [](std::uint8_t first, std::string_view payload) {
    std::string out{static_cast<char>(first), static_cast<char>(payload.size())};
    return out + std::string(payload);
  };
  const std::string from_server = frame(0x02, "hel") + frame(0x89, "hi") + frame(0x80, "lo") +
                                  frame(0x82, "world") + frame(0x88, std::string("\x03\xe8", 2));
  fail_each_operation_in_turn([&](asio::any_io_executor ex, std::size_t n) -> awaitable<Outcome> {
    auto [a, b] = TestStream::make_pair(ex);
    a.append_input(from_server);
    a.fail_op_at(n, INJECTED);
    Outcome out;
    {
      auto ws = WsBytes::over(yamux::make_transport(std::move(a)));
      auto [wec, wn] = co_await ws.async_write_some(asio::buffer("reply", 5), use_tuple);
      if (wec)
        co_return Outcome{false, wec.message()};
      EXPECT_EQ(wn, 5u);
      auto [fec] = co_await ws.async_flush(use_tuple);
      if (fec)
        co_return Outcome{false, fec.message()};
      std::string got;
      std::array<char, 4> buf{};
      for (;;) {
        auto [ec, k] = co_await ws.async_read_some(asio::buffer(buf), use_tuple);
        if (ec == asio::error::eof)
          break;
        if (ec) {
          EXPECT_EQ(ec, INJECTED) << ec.message();
          co_return Outcome{false, ec.message()};
        }
        got.append(buf.data(), k);
      }
      // The stream's end came by the Close, or by the failed read that ended the connection.
      if (got != "helloworld") {
        EXPECT_TRUE(std::string("helloworld").starts_with(got)) << got;
        co_return Outcome{false, "read " + got};
      }
      auto [sec] = co_await ws.async_shutdown(use_tuple);
      if (sec)
        co_return Outcome{false, sec.message()};
      out.ok = true;
    }
    // What the client sent: its message, the Pong and the Close reply, each masked.
    std::string sent;
    std::array<char, 256> buf{};
    for (;;) {
      auto [ec, k] = co_await b.async_read_some(asio::buffer(buf), use_tuple);
      if (ec)
        break;
      sent.append(buf.data(), k);
    }
    EXPECT_EQ(sent.size(), (2 + 4 + 5) + (2 + 4 + 2) + (2 + 4 + 2)) << "bytes the client sent";
    co_return out;
  });
}

// Both handshakes, each followed by the multiplexer on the same stream, as the relay path and
// the dev path run them.
struct HandshakeCase {
  const char* name;
  // The daemon's side: the handshake, then the client multiplexer and the echo.
  std::function<awaitable<Outcome>(TestStream, const core::Identity&)> daemon;
  // The relay's side: the handshake, then the server multiplexer and the echo.
  std::function<awaitable<void>(TestStream, const core::Identity&)> relay;
};

const core::DaemonId& claimed() {
  static const core::DaemonId id = *core::DaemonId::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  return id;
}

awaitable<Outcome> session_daemon(TestStream s, const core::Identity& identity) {
  auto assigned = co_await run_session_handshake(s, identity, claimed());
  if (!assigned) {
    // A failure of the stream keeps its text.
    EXPECT_EQ(assigned.error().to_string(), "io error: Connection reset by peer (os error 104)");
    co_return Outcome{false, assigned.error().to_string()};
  }
  EXPECT_EQ(assigned->org_id.to_string(), "org-1");
  Mux mux(std::move(s), MuxMode::Client);
  co_return co_await ping_pong(mux);
}

awaitable<void> session_relay(TestStream s, const core::Identity&) {
  auto hello = co_await read_handshake_frame(s);
  if (!hello)
    co_return;
  std::string challenge = R"({"nonce":[)";
  for (int i = 0; i < 32; ++i)
    challenge += std::to_string(i) + (i < 31 ? "," : "]}");
  if (!co_await write_handshake_frame(s, challenge))
    co_return;
  if (!co_await read_handshake_frame(s))
    co_return;
  const std::string accepted = R"({"outcome":"accepted","detail":{"assigned":{"daemon_id":")" +
                               claimed().to_string() + R"(","org_id":"org-1"}}})";
  if (!co_await write_handshake_frame(s, accepted))
    co_return;
  auto mux = std::make_shared<Mux>(std::move(s), MuxMode::Server);
  co_await pong(mux);
}

awaitable<Outcome> dev_daemon(TestStream s, const core::Identity& identity) {
  auto done = co_await dev_handshake_client(s, identity);
  if (!done) {
    EXPECT_EQ(done.error().to_string(), "io error: Connection reset by peer (os error 104)");
    co_return Outcome{false, done.error().to_string()};
  }
  Mux mux(std::move(s), MuxMode::Client);
  auto control = co_await mux.open_stream();
  if (!control)
    co_return Outcome{false, control.error().to_string()};
  if (auto primed = co_await write_priming_byte(*control); !primed)
    co_return Outcome{false, primed.error().to_string()};
  co_return co_await ping_pong(mux);
}

awaitable<void> dev_relay(TestStream s, const core::Identity& identity) {
  const std::vector<std::uint8_t> nonce(32, 7);
  Handshake challenge{Handshake::Challenge{nonce}};
  if (!co_await write_handshake(s, challenge))
    co_return;
  auto proof = co_await read_handshake(s);
  if (!proof)
    co_return;
  auto* p = std::get_if<Handshake::Proof>(&proof->message);
  if (p == nullptr || !verify_dev_proof(nonce, p->pubkey, p->signature, identity.public_key()))
    co_return;
  Handshake accepted{Handshake::Accepted{claimed()}};
  if (!co_await write_handshake(s, accepted))
    co_return;
  auto mux = std::make_shared<Mux>(std::move(s), MuxMode::Server);
  auto control = co_await mux->accept_inbound();
  if (!control || !co_await read_priming_byte(*control))
    co_return;
  co_await pong(mux);
}

class FailNthHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(FailNthHandshake, ThenAMuxOverAFailingTransport) {
  auto identity = core::Identity::generate();
  ASSERT_TRUE(identity.has_value());
  const HandshakeCase& c = GetParam();
  fail_each_operation_in_turn([&](asio::any_io_executor ex, std::size_t n) -> awaitable<Outcome> {
    auto [a, b] = TestStream::make_pair(ex);
    a.fail_op_at(n, INJECTED);
    auto relay = core::spawn(ex, c.relay(std::move(b), *identity));
    // The daemon's side lets go of its end when it returns, which ends the relay's side.
    Outcome out = co_await c.daemon(std::move(a), *identity);
    (void)co_await relay.join();
    co_return out;
  });
}

INSTANTIATE_TEST_SUITE_P(Handshakes, FailNthHandshake,
                         ::testing::Values(HandshakeCase{"session", session_daemon, session_relay},
                                           HandshakeCase{"dev", dev_daemon, dev_relay}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostreld::tunnel
