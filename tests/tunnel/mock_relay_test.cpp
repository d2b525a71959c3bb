// The in-process relay through the real pipe: the handshake's failure table, seen from both
// sides, and the connection that stands afterwards.

#include "ostreld/tunnel/mock_relay.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "ostreld/core/async.hpp"
#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/testing/scripted_relay.hpp"
#include "ostreld/tunnel/dev_handshake.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using RelayResult = std::expected<MockRelayConnection, TunnelError>;
using ::ostreld::testing::counting;
using ::ostreld::testing::identity_from_seed;
using ::ostreld::testing::plus_group_order;

// Fixture over the inherited scripted pipe test, sized with the dev pipe capacity. The tests use
// `far_` as the relay's end and `near_` as the daemon's.
class MockRelayTest : public ::ostreld::testing::ScriptedPipeTest {
 protected:
  MockRelayTest() : ScriptedPipeTest(DEV_PIPE_CAPACITY) {}

  // Builds a relay that expects `id`'s public key, sends a nonce of `nonce_len` bytes and holds a
  // random DaemonId. The refusal cases shorten the nonce or swap the key.
  MockRelay relay_for(const core::Identity& id, std::size_t nonce_len = 32) {
    return MockRelay{id.public_key(), counting(nonce_len, 7), core::DaemonId::new_random()};
  }

  // Runs the daemon's whole in-process connect, handshake included, against `relay` with this
  // fixture's identity, and blocks until it ends.
  std::expected<InProcessConnection, TunnelError> connect(MockRelay relay) {
    auto fut = start(connect_in_process(std::move(relay), daemon_));
    return wait(fut);
  }

  // Runs the real relay on one end and `daemon` (a hand-made daemon side) on the other;
  // returns the relay task's result.
  RelayResult serve_against(MockRelay relay,
                            std::function<asio::awaitable<void>(core::DuplexStream&)> daemon) {
    auto relay_fut = start(MockRelay::serve_connection(std::move(relay), far_));
    auto daemon_fut = start(daemon(*near_));
    // The daemon side finishes first. Closing its end then gives the relay end of stream, so a
    // relay still waiting to read fails with early eof instead of waiting on.
    wait(daemon_fut);
    near_->close();
    return wait(relay_fut);
  }

  // Fixed-seed identity: the same key signs as the daemon and, through relay_for, is the key the
  // relay expects.
  core::Identity daemon_ = identity_from_seed(0x11);
};

TEST_F(MockRelayTest, ConnectionStandsAndCarriesBytesAfterThePrimingByte) {
  auto conn = connect(relay_for(daemon_));
  ASSERT_TRUE(conn) << conn.error().to_string();
  // The first mux stream on each side has id 1.
  EXPECT_EQ(conn->daemon_stream.id(), 1u);
  EXPECT_EQ(conn->relay_stream.id(), 1u);

  // What the daemon writes next reaches the relay's side whole, without the priming byte.
  auto fut = start([](InProcessConnection& c) -> asio::awaitable<std::string> {
    std::string out = "heartbeat";
    co_await asio::async_write(c.daemon_stream, asio::buffer(out),
                               asio::as_tuple(asio::use_awaitable));
    // The flush comes before the read, or the bytes may still sit in the daemon stream's buffer.
    co_await c.daemon_stream.async_flush(asio::as_tuple(asio::use_awaitable));
    std::string in(out.size(), '\0');
    // Reading exactly nine bytes and getting "heartbeat" shows the connection setup had already
    // consumed the priming byte.
    auto [ec, n] = co_await asio::async_read(c.relay_stream, asio::buffer(in),
                                             asio::as_tuple(asio::use_awaitable));
    co_return ec ? ec.message() : in;
  }(*conn));
  EXPECT_EQ(wait(fut), "heartbeat");
}

TEST_F(MockRelayTest, ClosingWaitsUntilBothMultiplexersHaveStopped) {
  auto conn = connect(relay_for(daemon_));
  ASSERT_TRUE(conn) << conn.error().to_string();
  ASSERT_FALSE(conn->daemon_driver.is_finished());
  ASSERT_FALSE(conn->relay_driver.is_finished());

  // 5s bounds the wait, and the result must be truthy.
  auto fut = start(conn->close_and_wait(5s));
  EXPECT_TRUE(wait(fut));
  // Nothing of either driver is left parked in the pipe for a stopped context to strand.
  EXPECT_TRUE(conn->daemon_driver.is_finished());
  EXPECT_TRUE(conn->relay_driver.is_finished());
}

TEST_F(MockRelayTest, WithoutAnExpectedKeyAnyValidKeyIsAccepted) {
  // relay_for installs the key of seed 0x22, which the daemon's seed 0x11 key doesn't match. Once
  // the expectation is removed, the handshake still succeeds.
  MockRelay relay = relay_for(identity_from_seed(0x22));
  relay.expected_pubkey.reset();
  auto conn = connect(std::move(relay));
  EXPECT_TRUE(conn) << conn.error().to_string();
}

struct RefusalCase {
  std::string name;
  std::size_t nonce_len;
  bool expect_other_key;
  // The text the daemon's connect fails with.
  std::string daemon_error;
};

class MockRelayRefusal : public MockRelayTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MockRelayRefusal, TheDaemonSeesTheRelaysReason) {
  const auto& c = GetParam();
  MockRelay relay = relay_for(daemon_, c.nonce_len);
  if (c.expect_other_key)
    relay.expected_pubkey = identity_from_seed(0x33).public_key();
  auto conn = connect(std::move(relay));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().to_string(), c.daemon_error);
}

// A short nonce is refused by the daemon itself, so its error has no "handshake rejected" prefix.
// A wrong key is refused by the relay, and the daemon sees that reason wrapped in "handshake
// rejected".
INSTANTIATE_TEST_SUITE_P(
    Handshakes, MockRelayRefusal,
    ::testing::Values(RefusalCase{"ShortNonce", 16, false,
                                  "auth/signature error: challenge nonce too short: 16 < 32"},
                      RefusalCase{"WrongKey", 32, true,
                                  "handshake rejected: auth/signature error: unexpected pubkey"}),
    [](const auto& info) { return info.param.name; });

using Reply = std::function<std::optional<Handshake>(Handshake::Proof)>;

// A hand-made daemon side: reads the challenge, signs it, sends `reply` of its proof (nothing
// when that is nullopt: the daemon goes away) and records the relay's answer.
struct ScriptedDaemon {
  const core::Identity& id;
  Reply reply;
  // Stays empty if the relay's answer can't be read or the daemon sent nothing.
  std::optional<Handshake> answer;

  asio::awaitable<void> operator()(core::DuplexStream& s) {
    auto challenge = co_await read_handshake(s);
    if (!challenge) {
      ADD_FAILURE() << challenge.error().to_string();
      co_return;
    }
    // std::get assumes the first message is a challenge and throws otherwise, which fails the
    // test.
    const auto& nonce = std::get<Handshake::Challenge>(challenge->message).nonce;
    DevProof p = sign_dev_challenge(id, nonce);
    auto out = reply(Handshake::Proof{{p.pubkey.begin(), p.pubkey.end()},
                                      {p.signature.begin(), p.signature.end()}});
    // Returning without writing leaves the relay waiting to read; serve_against's close then ends
    // it with early eof.
    if (!out)
      co_return;
    auto sent = co_await write_handshake(s, *out);
    EXPECT_TRUE(sent);
    // A failed read leaves `answer` empty; the reply test checks it only when a rejection is
    // expected.
    auto got = co_await read_handshake(s);
    if (got)
      answer = std::move(*got);
  }
};

// The daemon's proof with `tamper` applied.
Reply tampered(std::function<void(Handshake::Proof&)> tamper) {
  // The proof is taken by value, so each call tampers with its own copy; the tamper function is
  // copied into the lambda.
  return [tamper](Handshake::Proof p) -> std::optional<Handshake> {
    tamper(p);
    return Handshake{std::move(p)};
  };
}

struct ReplyCase {
  std::string name;
  Reply reply;
  TunnelError::Kind kind;
  std::string relay_text;                // the relay task's error
  std::optional<std::string> rejection;  // the reason it sends back; nullopt: none is read
};

class MockRelayReply : public MockRelayTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(MockRelayReply, EndsTheTaskWithItsErrorSentAsRejected) {
  const auto& c = GetParam();
  ScriptedDaemon daemon{daemon_, c.reply, std::nullopt};
  // The scripted daemon is wrapped in a lambda because serve_against takes a std::function, while
  // `daemon` must keep recording into this test's object.
  auto result = serve_against(relay_for(daemon_), [&](core::DuplexStream& s) { return daemon(s); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), c.kind);
  EXPECT_EQ(result.error().to_string(), c.relay_text);
  if (c.rejection) {
    ASSERT_TRUE(daemon.answer);
    // The relay sends back its reason alone, inside a Rejected handshake.
    EXPECT_EQ(*daemon.answer, (Handshake{Handshake::Rejected{*c.rejection}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Proofs, MockRelayReply,
    ::testing::Values(
        ReplyCase{"LongKey", tampered([](Handshake::Proof& p) { p.pubkey.push_back(1); }),
                  TunnelError::Kind::Auth, "auth/signature error: pubkey must be 32 bytes",
                  "auth/signature error: pubkey must be 32 bytes"},
        ReplyCase{"NonCanonicalS", tampered([](Handshake::Proof& p) {
                    // After plus_group_order the signature still has 64 bytes, so the failure
                    // comes from verification rather than a size check.
                    p.signature = plus_group_order(p.signature);
                  }),
                  TunnelError::Kind::Auth, "auth/signature error: signature verify failed",
                  "auth/signature error: signature verify failed"},
        ReplyCase{"ShortSignature", tampered([](Handshake::Proof& p) { p.signature.resize(63); }),
                  TunnelError::Kind::Auth, "auth/signature error: signature must be 64 bytes",
                  "auth/signature error: signature must be 64 bytes"},
        // Anything but a proof is refused; the reason sent back is without the error's prefix.
        ReplyCase{"NotAProof",
                  [](Handshake::Proof) -> std::optional<Handshake> {
                    return Handshake{Handshake::Rejected{std::string("no")}};
                  },
                  TunnelError::Kind::Auth,
                  R"(auth/signature error: expected proof, got Rejected { reason: "no" })",
                  R"(expected proof, got Rejected { reason: "no" })"},
        // A daemon that goes away ends the relay task.
        ReplyCase{"DaemonGoesAway",
                  [](Handshake::Proof) -> std::optional<Handshake> { return std::nullopt; },
                  TunnelError::Kind::Io, "io error: early eof", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(MockRelayTest, AControlStreamNotStartingWithThePrimingByteIsRefused) {
  auto relay_fut = start(MockRelay::serve_connection(relay_for(daemon_), far_));
  auto daemon_fut = start([](std::shared_ptr<core::DuplexStream> pipe,
                             const core::Identity& id) -> asio::awaitable<bool> {
    // The daemon side does the dev handshake itself, then opens a client mux stream on the same
    // pipe.
    if (!co_await dev_handshake_client(*pipe, id))
      co_return false;
    auto mux = make_pipe_mux(pipe, MuxMode::Client);
    auto stream = co_await mux->open_stream();
    if (!stream)
      co_return false;
    // A zero byte where the priming byte belongs.
    std::uint8_t zero = 0;
    auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(&zero, 1),
                                              asio::as_tuple(asio::use_awaitable));
    co_await stream->async_flush(asio::as_tuple(asio::use_awaitable));
    // The daemon only reports that its write went out; the refusal appears in the relay's result.
    co_return !ec;
  }(near_, daemon_));
  auto relay = wait(relay_fut);
  EXPECT_TRUE(wait(daemon_fut));
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().to_string(), "mux error: unexpected stream priming byte");
}

}  // namespace
}  // namespace ostreld::tunnel
