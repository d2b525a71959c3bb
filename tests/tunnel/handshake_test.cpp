/*
 * Tests the relay handshake from the bottom up: the JSON records the daemon sends and parses, the
 * byte layout of the signed challenge message, the verdicts drawn from the relay's first and
 * second replies, and the length-prefixed frames that carry them over an in-memory TestStream.
 * Parsing tests turn text into bytes through bytes_of and compare either the parsed value or the
 * exact error text. The frame tests share one io_context in a fixture. Each read or write runs to
 * completion through testing::run before the next one starts on the same stream, so a test can
 * check what a refused read left behind.
 */
#include "ostreld/tunnel/handshake.hpp"

#include <chrono>
#include <future>
#include <numeric>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/test_stream.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestStream;

// A fixed claimed id gives the JSON lengths and the signed message below known bytes; the
// dereference assumes the text parses.
const core::DaemonId CLAIMED = *core::DaemonId::parse("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b");

// Views the text's bytes without copying, so the text must outlive the span; every caller here
// uses the span within the statement that built it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Builds a comma-separated list of `count` copies of `value`: numbers(3, 7) is "7,7,7". The first
// item gets no comma, so the list drops straight into a JSON array.
std::string numbers(std::size_t count, unsigned value) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += fmt::format("{}{}", i ? "," : "", value);
  return out;
}

TEST(HandshakeRecords, HelloAndResponseAreCompactJson) {
  HandshakeHello hello{CLAIMED, {}};
  std::iota(hello.pubkey_bytes.begin(), hello.pubkey_bytes.end(), std::uint8_t{0});
  // Keys come in this order with no spaces, and the pubkey is a JSON array of decimal numbers, not
  // a string.
  EXPECT_EQ(hello.to_json(),
            "{\"daemon_id\":\"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\"pubkey_bytes\":[0,1,2,3,4,5,"
            "6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31]}");
  hello.pubkey_bytes.fill(0);
  // With all zeros the length is 14 for {"daemon_id":" + 36 for the id + 18 for ","pubkey_bytes":[
  // + 63 for 32 digits and 31 commas + 2 for ]}, which makes 133.
  EXPECT_EQ(hello.to_json().size(), 133u);
  hello.pubkey_bytes.fill(255);
  // Every 255 adds two digits to each of the 32 numbers: 133 + 64 = 197, the longest a hello can
  // be.
  EXPECT_EQ(hello.to_json().size(), 197u);

  HandshakeResponse response;
  EXPECT_EQ(response.to_json(), fmt::format("{{\"signature_bytes\":[{}]}}", numbers(64, 0)));
  // The length is 20 for {"signature_bytes":[ + 127 for 64 zeros and 63 commas + 2, which makes
  // 149. With every byte at 255 the 64 digits become 192, giving 277.
  EXPECT_EQ(response.to_json().size(), 149u);
  response.signature_bytes.fill(255);
  EXPECT_EQ(response.to_json().size(), 277u);
}

TEST(HandshakeRecords, TheSignedMessageIsPrefixIdAndNonce) {
  std::array<std::uint8_t, 32> nonce{};
  std::iota(nonce.begin(), nonce.end(), std::uint8_t{100});
  auto message = session_challenge_message(CLAIMED, nonce);
  // The layout is 27 prefix bytes + 1 NUL + 16 raw id bytes + 32 nonce bytes = 76.
  ASSERT_EQ(message.size(), 76u);
  // The prefix must be printable ASCII; it is checked byte by byte here and by its exact text at
  // the end.
  for (int i = 0; i < 27; ++i) {
    EXPECT_GE(message[i], 0x20) << i;
    EXPECT_LE(message[i], 0x7e) << i;
  }
  EXPECT_EQ(message[27], 0);
  // The id goes in as its 16 raw bytes, in the order the UUID text shows them, not as text.
  const std::array<std::uint8_t, 16> id = {0x6f, 0x1c, 0x2b, 0x3a, 0x4d, 0x5e, 0x4f, 0x60,
                                           0x8a, 0x7b, 0x9c, 0x0d, 0x1e, 0x2f, 0x3a, 0x4b};
  EXPECT_TRUE(std::equal(id.begin(), id.end(), message.begin() + 28));
  // The nonce is copied unchanged after the id, at offset 28 + 16 = 44.
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), message.begin() + 44));
  EXPECT_EQ(std::string(message.begin(), message.begin() + 27), "ostreld-relay-session-auth1");
}

struct ChallengeCase {
  std::string body;
  bool ok;
};

TEST(HandshakeRecords, ChallengeIsStrict) {
  const std::string nonce = numbers(32, 7);
  // The nonce must be exactly 32 integers from 0 to 255: 31 or 33 entries, 256 and -1 all fail.
  // Unknown keys, surrounding whitespace and the array form [[...]] are accepted. Trailing text, a
  // repeated key, a missing nonce and empty input are refused.
  for (const ChallengeCase& c : {
           ChallengeCase{fmt::format("{{\"nonce\":[{}]}}", nonce), true},
           ChallengeCase{fmt::format("{{\"v\":2,\"nonce\":[{}],\"x\":{{\"y\":[1]}}}}", nonce),
                         true},
           ChallengeCase{fmt::format(" \r\n\t{{ \"nonce\" : [ {} ] }}\n ", nonce), true},
           ChallengeCase{fmt::format("[[{}]]", nonce), true},
           ChallengeCase{fmt::format("{{\"nonce\":[{}]}}", numbers(31, 7)), false},
           ChallengeCase{fmt::format("{{\"nonce\":[{}]}}", numbers(33, 7)), false},
           ChallengeCase{fmt::format("{{\"nonce\":[{},256]}}", numbers(31, 7)), false},
           ChallengeCase{fmt::format("{{\"nonce\":[{},-1]}}", numbers(31, 7)), false},
           ChallengeCase{fmt::format("{{\"nonce\":[{}]}} x", nonce), false},
           ChallengeCase{fmt::format("{{\"nonce\":[{}],\"nonce\":[{}]}}", nonce, nonce), false},
           ChallengeCase{"{}", false},
           ChallengeCase{"", false},
       }) {
    auto challenge = HandshakeChallenge::from_json(bytes_of(c.body));
    EXPECT_EQ(challenge.has_value(), c.ok) << c.body;
    if (challenge) {
      // Every good case uses 7 throughout, so a 7 in the last byte shows the whole array was
      // taken.
      EXPECT_EQ(challenge->nonce[31], 7) << c.body;
    }
  }
}

// One outcome-parsing case. `name` becomes the gtest parameter name, so it must hold only letters,
// digits and underscores.
struct OutcomeCase {
  const char* name;
  std::string body;
  // "accepted <id> <org>", "rejected <reason>", or the reader's error text.
  std::string expected;
  // When set, only the start of the text is compared, for errors whose tail, such as the position,
  // isn't pinned down.
  bool prefix = false;
};

// Flattens a parse result into one line, so each case states what it expects as a single string:
// the error's text, "accepted" with both ids, or "rejected" with the reason.
std::string describe(const json::Result<HandshakeOutcome>& outcome) {
  if (!outcome)
    return outcome.error().to_string();
  if (auto* a = std::get_if<HandshakeOutcome::Accepted>(&outcome->value)) {
    return fmt::format("accepted {} {}", a->assigned.daemon_id.to_string(),
                       a->assigned.org_id.to_string());
  }
  // std::get throws if the value is neither alternative, which fails the test.
  return "rejected " + std::get<HandshakeOutcome::Rejected>(outcome->value).reason;
}

class OutcomeReading : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeReading, FollowsTheReaderRules) {
  const OutcomeCase& c = GetParam();
  std::string got = describe(HandshakeOutcome::from_json(bytes_of(c.body)));
  // Prefix cases use starts_with, so their expected text must be the exact opening of the real
  // message.
  if (c.prefix) {
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  } else {
    EXPECT_EQ(got, c.expected);
  }
}

// Every accepted case must produce this line. The id comes out lowercase and hyphenated whatever
// form the input used: uppercase, no hyphens or braces.
const std::string ACCEPTED = "accepted 6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b org-1";
const std::string ASSIGNED =
    R"({"assigned":{"daemon_id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","org_id":"org-1"}})";

// The outcome is read whether its tag comes before or after the detail, as an object or as a
// two-element array. The tag's case matters. Error columns point at the last character read: in
// MissingOutcome, 25 is the closing brace of the 25-character body, and empty input gives column
// 0.
INSTANTIATE_TEST_SUITE_P(
    Outcome, OutcomeReading,
    ::testing::Values(
        OutcomeCase{"Accepted", R"({"outcome":"accepted","detail":)" + ASSIGNED + "}", ACCEPTED},
        OutcomeCase{"DetailFirst", R"({"detail":)" + ASSIGNED + R"(,"outcome":"accepted"})",
                    ACCEPTED},
        OutcomeCase{"ArrayForm", R"(["accepted",)" + ASSIGNED + "]", ACCEPTED},
        OutcomeCase{
            "AssignedAsArray",
            R"({"outcome":"accepted","detail":{"assigned":["6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B","org-1"]}})",
            ACCEPTED},
        OutcomeCase{
            "SimpleId",
            R"({"outcome":"accepted","detail":{"assigned":{"daemon_id":"6f1c2b3a4d5e4f608a7b9c0d1e2f3a4b","org_id":"org-1"}}})",
            ACCEPTED},
        OutcomeCase{
            "BracedId",
            R"({"outcome":"accepted","detail":{"assigned":{"daemon_id":"{6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b}","org_id":"org-1"}}})",
            ACCEPTED},
        OutcomeCase{
            "UnknownKeysSkipped",
            R"({"v":[1,{"a":null}],"outcome":"rejected","x":1,"detail":{"reason":"no","y":2}})",
            "rejected no"},
        OutcomeCase{"Rejected", R"({"outcome":"rejected","detail":{"reason":"not enrolled"}})",
                    "rejected not enrolled"},
        OutcomeCase{"RejectedDetailFirst",
                    R"({"detail":{"reason":"not enrolled"},"outcome":"rejected"})",
                    "rejected not enrolled"},
        OutcomeCase{"RejectedArray", R"(["rejected",{"reason":"not enrolled"}])",
                    "rejected not enrolled"},
        OutcomeCase{"CapitalName", R"({"outcome":"Rejected","detail":{"reason":"x"}})",
                    "unknown variant `Rejected`, expected `accepted` or `rejected` at line 1 "
                    "column 21"},
        OutcomeCase{"MissingOutcome", R"({"detail":{"reason":"x"}})",
                    "missing field `outcome` at line 1 column 25"},
        OutcomeCase{"MissingDetail", R"({"outcome":"rejected"})",
                    "missing field `detail` at line 1 column 22"},
        OutcomeCase{"DuplicateOutcome",
                    R"({"outcome":"rejected","outcome":"rejected","detail":{"reason":"x"}})",
                    "duplicate field `outcome`", true},
        OutcomeCase{"MissingReason", R"({"outcome":"rejected","detail":{}})",
                    "missing field `reason`", true},
        OutcomeCase{"HeldDetailOfWrongShape", R"({"detail":{"why":"x"},"outcome":"rejected"})",
                    "missing field `reason`", true},
        OutcomeCase{
            "BlankOrg",
            R"({"outcome":"accepted","detail":{"assigned":{"daemon_id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","org_id":"  "}}})",
            "invalid identifier: empty org id", true},
        OutcomeCase{"ShortArray", R"(["rejected"])", "invalid length 1, expected adjacently", true},
        OutcomeCase{"Trailing", R"({"outcome":"rejected","detail":{"reason":"x"}} {})",
                    "trailing characters", true},
        OutcomeCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        OutcomeCase{"NotARecord", "7", "invalid type: integer `7`, expected adjacently tagged",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakeReplies, FirstAndSecondReplyVerdicts) {
  auto first = [](std::string_view body) {
    auto r = interpret_first_reply(bytes_of(body));
    return r ? std::string("challenge") : r.error().to_string();
  };
  // Only a challenge or a rejection may come first. An accepted outcome before any proof, and
  // anything that parses as neither, become protocol errors. A rejection's reason is carried into
  // the error text.
  EXPECT_EQ(first(fmt::format("{{\"nonce\":[{}]}}", numbers(32, 1))), "challenge");
  EXPECT_EQ(first(R"(["rejected",{"reason":"go away"}])"), "handshake rejected: go away");
  EXPECT_EQ(first(R"({"outcome":"accepted","detail":)" + ASSIGNED + "}"),
            "wsproto error: relay accepted before challenge/response");
  EXPECT_EQ(first(""), "wsproto error: expected challenge or rejection after hello");
  EXPECT_EQ(first(R"({"outcome":"Accepted"})"),
            "wsproto error: expected challenge or rejection after hello");

  auto second = [](std::string_view body) {
    auto r = interpret_second_reply(CLAIMED, bytes_of(body));
    return r ? "assigned " + r->org_id.to_string() : r.error().to_string();
  };
  // On acceptance the second reply yields the Assigned record, whose org is checked here.
  EXPECT_EQ(second(R"({"outcome":"accepted","detail":)" + ASSIGNED + "}"), "assigned org-1");
  EXPECT_EQ(second(R"({"outcome":"rejected","detail":{"reason":"bad signature"}})"),
            "handshake rejected: bad signature");
  EXPECT_EQ(second(""), "wsproto error: EOF while parsing a value at line 1 column 0");
  // A challenge in second place fails as an outcome missing `outcome`, at column 75 = 10 for
  // {"nonce":[ + 63 for the list + 2 for ]}.
  EXPECT_EQ(second(fmt::format("{{\"nonce\":[{}]}}", numbers(32, 1))),
            "wsproto error: missing field `outcome` at line 1 column 75");
}

TEST(HandshakeReplies, AnotherAssignedIdIsRefused) {
  auto other = *core::DaemonId::parse("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4c");
  auto org = *core::OrgId::parse("org-1");
  // The two ids differ only in their last hex digit, and even that is an Auth error that names
  // both ids.
  auto refused = check_assigned_daemon(CLAIMED, Assigned{other, org});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TunnelError::Kind::Auth);
  EXPECT_EQ(refused.error().to_string(),
            "auth/signature error: relay assigned a different daemon id: claimed "
            "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b, got 6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4c");
  // When the ids match, the Assigned is handed back, org included.
  auto same = check_assigned_daemon(CLAIMED, Assigned{CLAIMED, org});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->org_id.to_string(), "org-1");
}

// Frame reading and writing over the in-memory stream.
class HandshakeFrameIo : public ::testing::Test {
 protected:
  // On the fixture's context, whose streams live across runs; a time-out is a failure.
  std::string run(asio::awaitable<std::string> work) {
    // The fallback text makes a time-out show up as a mismatch in whatever comparison the caller
    // makes.
    return testing::run(io_, std::move(work)).value_or("timed out");
  }

  // Reads one handshake frame and returns its body, or the error's text, so a single EXPECT_EQ
  // covers both outcomes.
  std::string read_text(TestStream& s) {
    return run([&]() -> asio::awaitable<std::string> {
      auto body = co_await read_handshake_frame(s);
      if (!body)
        co_return body.error().to_string();
      co_return std::string(body->begin(), body->end());
    }());
  }

  // Writes one handshake frame and returns "ok" or the error's text.
  std::string write_text(TestStream& s, const std::string& body) {
    return run([&]() -> asio::awaitable<std::string> {
      auto w = co_await write_handshake_frame(s, body);
      co_return w ? std::string("ok") : w.error().to_string();
    }());
  }

  // Puts the 4-byte length in big-endian order before the body. `n` is written as given, so a test
  // can announce more or fewer bytes than `body` holds, as the cap and early-eof cases do.
  static std::string frame(std::uint32_t n, std::string_view body) {
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out.append(body);
  }

  asio::io_context io_;
};

TEST_F(HandshakeFrameIo, ReadsFramesWhateverTheReadSize) {
  // Read sizes 1, 2, 3 and 5 split the 4-byte length and the bodies at different points; 1000
  // takes the whole input at once.
  for (std::size_t size : {1u, 2u, 3u, 5u, 1000u}) {
    TestStream s(io_.get_executor(), frame(5, "hello") + frame(0, "") + frame(2, "ab"));
    s.set_read_size(size);
    EXPECT_EQ(read_text(s), "hello");
    // A zero-length frame is a valid frame with an empty body.
    EXPECT_EQ(read_text(s), "");
    EXPECT_EQ(read_text(s), "ab");
    // Once the input is used up, a read that finds no bytes at all is still early eof, not a clean
    // end.
    EXPECT_EQ(read_text(s), "io error: early eof");
  }
}

TEST_F(HandshakeFrameIo, TheCapIsInclusiveAndALongerFrameIsNotRead) {
  std::string full(65536, 'x');
  TestStream at_cap(io_.get_executor(), frame(65536, full));
  // 65536 is the cap itself, and a body of exactly that size is read whole.
  EXPECT_EQ(read_text(at_cap), full);

  auto [a, b] = TestStream::make_pair(io_.get_executor());
  a.append_input("");  // nothing for a to read
  b.append_input(frame(65537, "body"));
  // The frame is refused from its length alone: the four length bytes are consumed and the body is
  // not.
  EXPECT_EQ(read_text(b), "wsproto error: handshake frame exceeds cap");
  // The body is still there for whoever reads next.
  auto rest = run([&]() -> asio::awaitable<std::string> {
    std::array<char, 4> buf{};
    auto [ec, n] =
        co_await asio::async_read(b, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    co_return ec ? ec.message() : std::string(buf.data(), n);
  }());
  EXPECT_EQ(rest, "body");
}

TEST_F(HandshakeFrameIo, AStreamEndingInsideAFrameIsEarlyEof) {
  // Two of the four length bytes, a body shorter than its announced 10, and no bytes at all each
  // end as early eof.
  for (const std::string& input : {std::string("\0\0", 2), frame(10, "short"), std::string()}) {
    TestStream s(io_.get_executor(), input);
    EXPECT_EQ(read_text(s), "io error: early eof");
  }
}

TEST_F(HandshakeFrameIo, ReadFailuresAreIoErrors) {
  TestStream s(io_.get_executor(), frame(5, "hello"));
  s.fail_read_at(1, asio::error::connection_reset);
  // An injected connection reset surfaces as an io error carrying the OS text and code.
  EXPECT_EQ(read_text(s), "io error: Connection reset by peer (os error 104)");
}

TEST_F(HandshakeFrameIo, WritesLengthThenBody) {
  TestStream s(io_.get_executor());
  EXPECT_EQ(write_text(s, "{\"a\":1}"), "ok");
  EXPECT_EQ(write_text(s, ""), "ok");
  // Each frame is 4 length bytes followed by the body; an empty body still writes its zero length.
  EXPECT_EQ(s.output(), frame(7, "{\"a\":1}") + frame(0, ""));
}

TEST_F(HandshakeFrameIo, WriteFailures) {
  {
    TestStream s(io_.get_executor());
    // A body over the cap is refused before any byte is written: afterwards the output holds only
    // the next frame's 4 + 65536 bytes.
    EXPECT_EQ(write_text(s, std::string(65537, 'x')), "wsproto error: handshake frame exceeds cap");
    EXPECT_EQ(write_text(s, std::string(65536, 'x')), "ok");
    EXPECT_EQ(s.output().size(), 4u + 65536u);
  }
  for (std::size_t failing : {1u, 2u}) {
    TestStream s(io_.get_executor());
    s.fail_write_at(failing, asio::error::broken_pipe);
    // Whichever of the injected write positions fails, the broken pipe surfaces as an io error.
    EXPECT_EQ(write_text(s, "body"), "io error: Broken pipe (os error 32)") << failing;
  }
  TestStream zero(io_.get_executor());
  // A stream that accepts zero bytes per write ends the write with the "write zero" error.
  zero.set_write_size(0);
  EXPECT_EQ(write_text(zero, "body"), "io error: write zero");
}

}  // namespace
}  // namespace ostreld::tunnel
