/*
 * Tests the dev handshake: JSON encoding, debug text and parsing of the four Handshake records,
 * length-prefixed frames over a pipe, signing and checking of challenge proofs, and the daemon
 * side run against a scripted relay. Frame and relay tests use the ScriptedPipeTest fixture's
 * near_ and far_ ends, with start launching a coroutine and wait blocking for its result. Parse
 * and verify cases are tables whose expected error texts must match exactly, so a change to a
 * message or to the order of checks shows up here.
 */
#include "ostreld/tunnel/dev_handshake.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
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

#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/testing/scripted_relay.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::ostreld::testing::counting;
using ::ostreld::testing::identity_from_seed;
using ::ostreld::testing::plus_group_order;

// Reads pairs of hex digits into bytes, e.g. "0a1b" gives {0x0a, 0x1b}; an empty string gives no
// bytes, and a trailing odd digit is dropped.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// ---- Record ----------------------------------------------------------------------------------

TEST(HandshakeJson, WritesCompactTaggedObjects) {
  // Records are written as one compact object with the tag first. Byte fields become arrays of
  // numbers, the daemon id takes its dashed lower-case form, and the reason is JSON-escaped.
  auto daemon = core::DaemonId::parse("e7b1c9a0-3d4f-4a5b-9c8d-7e6f5a4b3c2d").value();
  EXPECT_EQ((Handshake{Handshake::Challenge{{1, 2, 255}}}).to_json(),
            R"({"t":"challenge","nonce":[1,2,255]})");
  EXPECT_EQ((Handshake{Handshake::Challenge{{}}}).to_json(), R"({"t":"challenge","nonce":[]})");
  EXPECT_EQ((Handshake{Handshake::Proof{{9}, {0, 7}}}).to_json(),
            R"({"t":"proof","pubkey":[9],"signature":[0,7]})");
  EXPECT_EQ((Handshake{Handshake::Accepted{daemon}}).to_json(),
            R"({"t":"accepted","daemon":"e7b1c9a0-3d4f-4a5b-9c8d-7e6f5a4b3c2d"})");
  EXPECT_EQ((Handshake{Handshake::Rejected{"say \"no\"\n"}}).to_json(),
            R"({"t":"rejected","reason":"say \"no\"\n"})");
}

// The debug form is what error messages embed, as the relay script expectations below show.
TEST(HandshakeJson, DebugFormsSpellOutEveryField) {
  auto daemon = core::DaemonId::parse("e7b1c9a0-3d4f-4a5b-9c8d-7e6f5a4b3c2d").value();
  EXPECT_EQ((Handshake{Handshake::Challenge{{1, 2, 3}}}).debug(), "Challenge { nonce: [1, 2, 3] }");
  EXPECT_EQ((Handshake{Handshake::Proof{{1}, {2, 3}}}).debug(),
            "Proof { pubkey: [1], signature: [2, 3] }");
  EXPECT_EQ((Handshake{Handshake::Accepted{daemon}}).debug(),
            "Accepted { daemon: DaemonId(e7b1c9a0-3d4f-4a5b-9c8d-7e6f5a4b3c2d) }");
  EXPECT_EQ((Handshake{Handshake::Rejected{"a\"b"}}).debug(), R"(Rejected { reason: "a\"b" })");
}

// The round trip covers 32- and 64-byte arrays and a reason holding a control byte and non-ASCII
// text.
TEST(HandshakeJson, EveryKindReadsBackWhatWasWritten) {
  auto daemon = core::DaemonId::new_random();
  for (const Handshake& h : {Handshake{Handshake::Challenge{counting(32)}},
                             Handshake{Handshake::Proof{counting(32), counting(64)}},
                             Handshake{Handshake::Accepted{daemon}},
                             Handshake{Handshake::Rejected{"auth/signature error: \x01 ünï"}}}) {
    auto back = Handshake::from_json(h.to_json());
    ASSERT_TRUE(back) << h.to_json() << ": " << back.error();
    EXPECT_EQ(*back, h) << h.to_json();
  }
}

// One parse input, with either the record it must give or the exact error text.
struct ParseCase {
  std::string text;
  std::optional<Handshake> want;
  std::string error;  // when `want` is empty; "@end" stands for " at line 1 column <size>"
};

class HandshakeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HandshakeParse, AcceptsWhatTheRulesAllowAndNamesTheFault) {
  const auto& c = GetParam();
  auto got = Handshake::from_json(c.text);
  if (c.want) {
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, *c.want) << c.text;
  } else {
    ASSERT_FALSE(got) << c.text << " parsed";
    std::string want = c.error;
    if (auto at = want.find("@end"); at != std::string::npos)
      want.replace(at, 4, " at line 1 column " + std::to_string(c.text.size()));
    EXPECT_EQ(got.error(), want) << c.text;
  }
}

const auto DAEMON = core::DaemonId::parse("e7b1c9a0-3d4f-4a5b-9c8d-7e6f5a4b3c2d").value();

// Besides objects, a record may be an array: the kind, then each field in key order; a length
// mismatch names the variant or the element count. An upper-case id without dashes parses to the
// same DaemonId. Errors that point inside the text give their column directly instead of @end, as
// in the trailing-characters case, where column 31 is the second '{'.
INSTANTIATE_TEST_SUITE_P(
    Texts, HandshakeParse,
    ::testing::Values(
        // Key order is free; unknown keys are ignored; blanks around the value are allowed.
        ParseCase{R"({"nonce":[1],"t":"challenge"})", Handshake{Handshake::Challenge{{1}}}, ""},
        ParseCase{" \t\r\n{\"t\":\"challenge\",\"nonce\":[]}  \n",
                  Handshake{Handshake::Challenge{{}}}, ""},
        ParseCase{R"({"t":"rejected","extra":{"deep":[true]},"reason":"x"})",
                  Handshake{Handshake::Rejected{"x"}}, ""},
        ParseCase{R"({"daemon":"E7B1C9A03D4F4A5B9C8D7E6F5A4B3C2D","t":"accepted"})",
                  Handshake{Handshake::Accepted{DAEMON}}, ""},
        // The array form: the kind, then the values in key order.
        ParseCase{R"(["proof",[1],[2]])", Handshake{Handshake::Proof{{1}, {2}}}, ""},
        ParseCase{R"(["accepted","e7b1c9a0-3d4f-4a5b-9c8d-7e6f5a4b3c2d"])",
                  Handshake{Handshake::Accepted{DAEMON}}, ""},
        ParseCase{R"([])", std::nullopt, "missing field `t`@end"},
        ParseCase{R"(["proof",[1]])", std::nullopt,
                  "invalid length 1, expected struct variant Handshake::Proof with 2 elements@end"},
        ParseCase{R"(["rejected","a","b"])", std::nullopt,
                  "invalid length 2, expected 1 element in sequence@end"},
        // Missing, repeated and unknown tags and fields.
        ParseCase{R"({"nonce":[1]})", std::nullopt, "missing field `t`@end"},
        ParseCase{R"({"t":"challenge"})", std::nullopt, "missing field `nonce`@end"},
        ParseCase{R"({"t":"proof","signature":[]})", std::nullopt, "missing field `pubkey`@end"},
        ParseCase{R"({"t":"challenge","t":"challenge","nonce":[]})", std::nullopt,
                  "duplicate field `t`@end"},
        ParseCase{R"({"t":"challenge","nonce":[],"nonce":[]})", std::nullopt,
                  "duplicate field `nonce`@end"},
        ParseCase{R"({"t":"Challenge","nonce":[]})", std::nullopt,
                  "unknown variant `Challenge`, expected one of `challenge`, `proof`, `accepted`, "
                  "`rejected`@end"},
        // Byte strings hold integers 0-255 only.
        ParseCase{R"({"t":"challenge","nonce":[256]})", std::nullopt,
                  "invalid value: integer `256`, expected u8@end"},
        ParseCase{R"({"t":"challenge","nonce":[-1]})", std::nullopt,
                  "invalid value: integer `-1`, expected u8@end"},
        ParseCase{R"({"t":"challenge","nonce":[1.5]})", std::nullopt,
                  "invalid type: floating point `1.5`, expected u8@end"},
        ParseCase{R"({"t":"challenge","nonce":"AQID"})", std::nullopt,
                  "invalid type: string \"AQID\", expected a sequence@end"},
        ParseCase{R"({"t":"rejected","reason":5})", std::nullopt,
                  "invalid type: integer `5`, expected a string@end"},
        ParseCase{R"({"t":"accepted","daemon":"nope"})", std::nullopt,
                  "UUID parsing failed: invalid character: found `n` at 1@end"},
        ParseCase{R"(5)", std::nullopt,
                  "invalid type: integer `5`, expected internally tagged enum Handshake@end"},
        // Syntax: nothing but blanks may follow the value.
        ParseCase{R"({"t":"rejected","reason":"x"} {})", std::nullopt,
                  "trailing characters at line 1 column 31"},
        ParseCase{"", std::nullopt, "EOF while parsing a value at line 1 column 0"}));

// ---- Frames ----------------------------------------------------------------------------------

// The length prefix of a handshake frame.
std::string length_prefix(std::uint32_t n) {
  // Four bytes, most significant first: 65537 becomes 00 01 00 01.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Frames go over a scripted duplex pipe: far_ plays the sender, and near_ is the reader under
// test.
class HandshakeFrames : public ::ostreld::testing::ScriptedPipeTest {
 protected:
  // Starts writing raw bytes on the far end (then half-closing it when asked); the write
  // progresses while the test reads on the near end.
  void send_raw(std::string bytes, bool then_shutdown = false) {
    // The coroutine takes the bytes by value, so the buffer lives until the write completes; its
    // future is kept in sends_ for the fixture's lifetime.
    sends_.push_back(
        start([](core::DuplexStream& s, std::string b, bool fin) -> asio::awaitable<void> {
          auto [ec, n] =
              co_await asio::async_write(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec) << ec.message();
          if (fin)
            s.shutdown_send();
        }(*far_, std::move(bytes), then_shutdown)));
  }

  // Starts read_handshake on near_ and blocks until it has the result.
  std::expected<Handshake, TunnelError> read_near() {
    auto fut = start(read_handshake(*near_));
    return wait(fut);
  }

  std::vector<std::future<void>> sends_;
};

TEST_F(HandshakeFrames, ReadsExactlyOneFrameAndLeavesWhatFollows) {
  std::string body = R"({"t":"rejected","reason":"x"})";
  // The five bytes after the frame must stay in the stream for whoever reads next.
  send_raw(length_prefix(static_cast<std::uint32_t>(body.size())) + body + "yamux");
  auto got = read_near();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (Handshake{Handshake::Rejected{"x"}}));

  // Reads exactly five bytes; getting "yamux" shows that read_handshake consumed no more than its
  // own frame.
  auto rest = start([](core::DuplexStream& s) -> asio::awaitable<std::string> {
    std::string buf(5, '\0');
    co_await asio::async_read(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    co_return buf;
  }(*near_));
  EXPECT_EQ(wait(rest), "yamux");
}

// A whole frame whose body is exactly the cap: a record padded with blanks.
std::string frame_at_the_cap() {
  std::string body = R"({"t":"rejected","reason":"x"})";
  // Trailing blanks are allowed after a record, so the padding keeps the body valid while making
  // it exactly HANDSHAKE_FRAME_CAP bytes.
  body.resize(HANDSHAKE_FRAME_CAP, ' ');
  return length_prefix(static_cast<std::uint32_t>(body.size())) + body;
}

// name labels the generated test, and then_shutdown half-closes the far end after the bytes. kind
// defaults to Proto, the kind of every fault here that is not Io.
struct ReadCase {
  std::string name;
  std::string bytes;
  bool then_shutdown;
  std::optional<Handshake> want;  // nullopt: the read fails with `error`
  std::string error;
  TunnelError::Kind kind = TunnelError::Kind::Proto;
};

class HandshakeFrameRead : public HandshakeFrames,
                           public ::testing::WithParamInterface<ReadCase> {};

TEST_P(HandshakeFrameRead, GivesTheRecordOrNamesTheFault) {
  const auto& c = GetParam();
  send_raw(c.bytes, c.then_shutdown);
  auto got = read_near();
  if (c.want) {
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, *c.want);
  } else {
    // Both the kind and the full message are compared, so a fault reported under the wrong kind
    // fails even with the right text.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

// EmptyBody is Proto, not Io: a zero length is a complete frame whose empty text fails to parse.
// EndInsideTheBody announces a 10-byte body but sends only 5 bytes before the far end shuts down.
INSTANTIATE_TEST_SUITE_P(
    Frames, HandshakeFrameRead,
    ::testing::Values(ReadCase{"BodyOfExactlyTheCap", frame_at_the_cap(), false,
                               Handshake{Handshake::Rejected{"x"}}, ""},
                      // Only the length is sent: the reader must fail without waiting for a body.
                      ReadCase{"LengthOverTheCap", length_prefix(65537), false, std::nullopt,
                               "wsproto error: handshake frame exceeds cap"},
                      // An empty body is the record reader's end of input.
                      ReadCase{"EmptyBody", length_prefix(0), false, std::nullopt,
                               "wsproto error: EOF while parsing a value at line 1 column 0"},
                      // The end of the stream inside a frame is an early end.
                      ReadCase{"EndBeforeAnything", "", true, std::nullopt, "io error: early eof",
                               TunnelError::Kind::Io},
                      ReadCase{"EndInsideTheLength", std::string("\0\0", 2), true, std::nullopt,
                               "io error: early eof", TunnelError::Kind::Io},
                      ReadCase{"EndInsideTheBody", std::string("\0\0\0\x0a", 4) + R"({"t":)", true,
                               std::nullopt, "io error: early eof", TunnelError::Kind::Io}),
    [](const auto& info) { return info.param.name; });

TEST_F(HandshakeFrames, WriterRefusesABodyOverTheCapAndSendsNothing) {
  std::string overhead = R"({"t":"rejected","reason":""})";
  // The overhead is the record with an empty reason, so adding `exact` r's makes a body of exactly
  // the cap, and one more r goes past it.
  std::string exact(HANDSHAKE_FRAME_CAP - overhead.size(), 'r');

  // The whole frame is larger than the pipe's buffer: read while it is written.
  auto ok = start(send_rejected(*far_, exact));
  auto got = read_near();
  ASSERT_TRUE(wait(ok));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(std::get<Handshake::Rejected>(got->message).reason, exact);

  // The refused write must fail before it writes a frame; after the far end shuts down, the next
  // read finds no frame and ends early.
  auto too_big = start(send_rejected(*far_, exact + "r"));
  auto refused = wait(too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "wsproto error: handshake frame exceeds cap");
  far_->shutdown_send();
  auto after = read_near();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "io error: early eof") << "bytes were written";
}

// ---- Signing and verification ----------------------------------------------------------------

struct Rfc8032Vector {
  std::string seed, pubkey, message, signature;
};

class Rfc8032 : public ::testing::TestWithParam<Rfc8032Vector> {};

// The 32-byte seed alone fixes both the key and the signature, so both must equal the listed
// values byte for byte.
TEST_P(Rfc8032, SigningIsDeterministicAndMatchesTheVectors) {
  const auto& v = GetParam();
  auto seed = hex(v.seed);
  auto id = core::Identity::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  ASSERT_TRUE(id);
  EXPECT_EQ(Bytes(id->public_key().begin(), id->public_key().end()), hex(v.pubkey));
  auto sig = id->sign(hex(v.message));
  EXPECT_EQ(Bytes(sig.begin(), sig.end()), hex(v.signature));
}

// RFC 8032, section 7.1, tests 1 to 3.
INSTANTIATE_TEST_SUITE_P(
    Section71, Rfc8032,
    ::testing::Values(
        Rfc8032Vector{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                      "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        Rfc8032Vector{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                      "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
                      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        Rfc8032Vector{"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                      "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
                      "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
                      "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"}));

TEST(DevChallenge, PrefixIsTwentyNinePrintableCharactersAndAZero) {
  // The message to sign is this prefix followed by the nonce, so its length and closing zero are
  // pinned here.
  ASSERT_EQ(DEV_CHALLENGE_PREFIX.size(), 30u);
  for (std::size_t i = 0; i < 29; ++i)
    EXPECT_TRUE(DEV_CHALLENGE_PREFIX[i] >= 0x20 && DEV_CHALLENGE_PREFIX[i] < 0x7f) << i;
  EXPECT_EQ(DEV_CHALLENGE_PREFIX[29], '\0');
}

TEST(DevChallenge, SignatureCoversThePrefixAndTheWholeNonce) {
  auto id = identity_from_seed(7);
  Bytes nonce = counting(48);
  DevProof proof = sign_dev_challenge(id, nonce);
  EXPECT_EQ(proof.pubkey, id.public_key());
  // Rebuilds the signed message by hand: the prefix bytes, then all 48 nonce bytes.
  Bytes message(DEV_CHALLENGE_PREFIX.begin(), DEV_CHALLENGE_PREFIX.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  EXPECT_TRUE(core::verify_signature(proof.pubkey, message, proof.signature));
  // The last nonce byte is signed too.
  message.back() ^= 1;
  EXPECT_FALSE(core::verify_signature(proof.pubkey, message, proof.signature));
}

// tamper edits the honest proof's inputs before verification; an empty error means verification
// must succeed and return the key.
struct VerifyCase {
  std::string name;
  std::function<void(Bytes& nonce, Bytes& key, Bytes& sig,
                     std::optional<std::array<std::uint8_t, 32>>& expected)>
      tamper;
  std::string error;  // empty: verifies
};

class VerifyDevProof : public ::testing::TestWithParam<VerifyCase> {};

// relay_nonce equals the nonce that was signed, so only the tampered key, signature and expected
// key decide the outcome.
TEST_P(VerifyDevProof, ChecksInTheFixedOrder) {
  auto id = identity_from_seed(1);
  Bytes nonce = counting(32);
  DevProof proof = sign_dev_challenge(id, nonce);
  Bytes key(proof.pubkey.begin(), proof.pubkey.end());
  Bytes sig(proof.signature.begin(), proof.signature.end());
  std::optional<std::array<std::uint8_t, 32>> expected = id.public_key();
  GetParam().tamper(nonce, key, sig, expected);
  Bytes relay_nonce = counting(32);
  auto got = verify_dev_proof(relay_nonce, key, sig, expected);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(Bytes(got->begin(), got->end()), key);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), TunnelError::Kind::Auth);
    EXPECT_EQ(got.error().to_string(), GetParam().error);
  }
}

// Puts in a valid proof of the same 32-byte nonce made by a different identity, seed 2 instead of
// 1.
void sign_with_other_key(Bytes&, Bytes& key, Bytes& sig,
                         std::optional<std::array<std::uint8_t, 32>>&) {
  auto other = identity_from_seed(2);
  DevProof p = sign_dev_challenge(other, counting(32));
  key.assign(p.pubkey.begin(), p.pubkey.end());
  sig.assign(p.signature.begin(), p.signature.end());
}

// The cases show part of the check order. Key length comes before signature length, since
// KeyTooLongAndShortSignature reports only the key. Key decoding comes before the expected-key
// comparison, since KeyNotAPoint reports a bad key although an expected key is set. A proof by
// another key passes once no key is expected.
INSTANTIATE_TEST_SUITE_P(
    Proofs, VerifyDevProof,
    ::testing::Values(
        VerifyCase{"Valid", [](auto&, auto&, auto&, auto&) {}, ""},
        VerifyCase{"NoExpectedKey", [](auto&, auto&, auto&, auto& e) { e.reset(); }, ""},
        VerifyCase{"KeyTooLong", [](auto&, Bytes& k, auto&, auto&) { k.push_back(0); },
                   "auth/signature error: pubkey must be 32 bytes"},
        VerifyCase{"KeyTooLongAndShortSignature",
                   [](auto&, Bytes& k, Bytes& s, auto&) {
                     k.push_back(0);
                     s.pop_back();
                   },
                   "auth/signature error: pubkey must be 32 bytes"},
        VerifyCase{"KeyNotAPoint",
                   [](auto&, Bytes& k, auto&, auto&) {
                     k.assign(32, 0);
                     k[0] = 2;  // y = 2 has no x on the curve
                   },
                   "auth/signature error: bad pubkey: signature error: Cannot decompress Edwards "
                   "point"},
        VerifyCase{"OtherKeyWhileOneIsExpected", sign_with_other_key,
                   "auth/signature error: unexpected pubkey"},
        VerifyCase{"OtherKeyWithoutExpectation",
                   [](Bytes& n, Bytes& k, Bytes& s, auto& e) {
                     sign_with_other_key(n, k, s, e);
                     e.reset();
                   },
                   ""},
        VerifyCase{"ShortSignature", [](auto&, auto&, Bytes& s, auto&) { s.pop_back(); },
                   "auth/signature error: signature must be 64 bytes"},
        VerifyCase{"NonCanonicalS", [](auto&, auto&, Bytes& s, auto&) { s = plus_group_order(s); },
                   "auth/signature error: signature verify failed"},
        VerifyCase{"FlippedBit", [](auto&, auto&, Bytes& s, auto&) { s[5] ^= 0x10; },
                   "auth/signature error: signature verify failed"}),
    [](const auto& info) { return info.param.name; });

// Changing only the first nonce byte is enough to fail the signature check.
TEST(VerifyDevProof, SignatureOverAnotherNonceFails) {
  auto id = identity_from_seed(3);
  DevProof proof = sign_dev_challenge(id, counting(32));
  Bytes other = counting(32);
  other[0] = 0xff;
  auto got = verify_dev_proof(other, proof.pubkey, proof.signature, id.public_key());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "auth/signature error: signature verify failed");
}

// ---- Daemon side against a scripted relay ----------------------------------------------------

class DevHandshakeClient : public HandshakeFrames {
 protected:
  // Runs the daemon side on `near_` and `relay` on `far_`; returns the daemon's result.
  std::expected<void, TunnelError> run(
      std::function<asio::awaitable<void>(core::DuplexStream&)> relay) {
    auto daemon = start(dev_handshake_client(*near_, id_));
    auto peer = start(relay(*far_));
    auto result = wait(daemon);
    // The relay's coroutine is awaited too, so its EXPECT checks finish before the test ends.
    wait(peer);
    return result;
  }

  // A fixed seed gives the same daemon key on every run.
  core::Identity id_ = identity_from_seed(9);
};

// Made outside the coroutines: g++ 12 miscompiles nested brace lists inside them.
Handshake proof_of(Bytes key, Bytes sig) {
  return Handshake{Handshake::Proof{std::move(key), std::move(sig)}};
}

// Reports a failed write as a test failure instead of returning it, so relay scripts stay linear.
asio::awaitable<void> expect_write(core::DuplexStream& s, Handshake h) {
  auto r = co_await write_handshake(s, h);
  EXPECT_TRUE(r) << r.error().to_string();
}

TEST_F(DevHandshakeClient, SignsALongNonceWholeAndIgnoresTheAnnouncedId) {
  Bytes nonce = counting(48);
  Bytes got_key;
  // The relay plays a full success: a 48-byte challenge, a check of the proof with no expected
  // key, then Accepted carrying a random id, which the daemon takes.
  auto result = run([&](core::DuplexStream& s) -> asio::awaitable<void> {
    {
      Handshake out = Handshake{Handshake::Challenge{nonce}};
      co_await expect_write(s, out);
    }
    auto proof = co_await read_handshake(s);
    EXPECT_TRUE(proof);
    if (!proof)
      co_return;
    // std::get throws if the record is not a Proof, which fails the test.
    const auto& p = std::get<Handshake::Proof>(proof->message);
    auto verified = verify_dev_proof(nonce, p.pubkey, p.signature, std::nullopt);
    EXPECT_TRUE(verified) << verified.error().to_string();
    got_key = p.pubkey;
    {
      Handshake out = Handshake{Handshake::Accepted{core::DaemonId::new_random()}};
      co_await expect_write(s, out);
    }
  });
  EXPECT_TRUE(result) << result.error().to_string();
  // The key the relay saw must be the daemon's own identity key.
  EXPECT_EQ(got_key, Bytes(id_.public_key().begin(), id_.public_key().end()));
}

// The nonce of 33 counting bytes as the debug form shows it.
std::string nonce_33_debug() {
  // Builds the list 0 to 32 in debug spelling, to match the Challenge of counting(33) in the relay
  // scripts.
  std::string nonce;
  for (int i = 0; i < 33; ++i)
    nonce += (i ? ", " : "") + std::to_string(i);
  return "Challenge { nonce: [" + nonce + "] }";
}

// A relay's side of one failing run, and the exact error the daemon must end with.
struct RelayScript {
  std::string name;
  // What the relay sends first.
  Handshake first;
  // After reading the daemon's proof: what the relay answers with; nullopt closes the pipe.
  // The relay reads no proof when this is empty.
  std::optional<std::optional<Handshake>> after_proof;
  TunnelError::Kind kind;
  std::string error;  // the daemon's
};

class DevHandshakeFailure : public DevHandshakeClient,
                            public ::testing::WithParamInterface<RelayScript> {};

TEST_P(DevHandshakeFailure, EndsWithTheExactError) {
  const auto& c = GetParam();
  // The relay writes its first record, then, when asked, reads the proof and either answers or
  // closes its end.
  auto result = run([&](core::DuplexStream& s) -> asio::awaitable<void> {
    co_await expect_write(s, c.first);
    if (!c.after_proof)
      co_return;
    auto proof = co_await read_handshake(s);
    // The proof is read even when the outcome is a close, so the daemon has already sent it when
    // the relay goes away.
    EXPECT_TRUE(proof);
    if (*c.after_proof)
      co_await expect_write(s, **c.after_proof);
    else
      s.close();
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), c.kind);
  EXPECT_EQ(result.error().to_string(), c.error);
}

// Kinds follow the fault: Auth for a short nonce or records out of order, Rejected when the relay
// refuses, and Io when the relay closes before its answer. The out-of-order messages embed the
// debug form of the record received.
INSTANTIATE_TEST_SUITE_P(
    Scripts, DevHandshakeFailure,
    ::testing::Values(
        // A short nonce fails without an answer.
        RelayScript{"ShortNonce", Handshake{Handshake::Challenge{counting(31)}}, std::nullopt,
                    TunnelError::Kind::Auth,
                    "auth/signature error: challenge nonce too short: 31 < 32"},
        // Rejections carry the relay's reason, at either step.
        RelayScript{"RejectedInsteadOfAChallenge",
                    Handshake{Handshake::Rejected{std::string("go away")}}, std::nullopt,
                    TunnelError::Kind::Rejected, "handshake rejected: go away"},
        RelayScript{
            "RejectedProof", Handshake{Handshake::Challenge{counting(32)}},
            std::optional<Handshake>{Handshake{Handshake::Rejected{std::string("not you")}}},
            TunnelError::Kind::Rejected, "handshake rejected: not you"},
        // Records out of order.
        RelayScript{"ProofFirst", proof_of({1, 2}, {3}), std::nullopt, TunnelError::Kind::Auth,
                    "auth/signature error: expected challenge, got Proof { pubkey: [1, 2], "
                    "signature: [3] }"},
        RelayScript{"ProofAnsweredWithAChallenge", Handshake{Handshake::Challenge{counting(32)}},
                    std::optional<Handshake>{Handshake{Handshake::Challenge{counting(33)}}},
                    TunnelError::Kind::Auth,
                    "auth/signature error: expected accepted/rejected, got " + nonce_33_debug()},
        // The relay gone before the outcome.
        RelayScript{"RelayGoneBeforeTheOutcome", Handshake{Handshake::Challenge{counting(32)}},
                    std::optional<Handshake>{}, TunnelError::Kind::Io, "io error: early eof"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostreld::tunnel
