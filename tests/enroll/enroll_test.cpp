/*
 * Tests the enrollment client from its JSON records up to a full token exchange. Request and reply
 * records are checked for exact serialization and for the reader's error texts. judge_reply turns
 * a status and body into a result plus a flag saying whether the flow fails for good. EnrollFlow
 * is then run against a scripted local HTTP peer, and the peer's recorded requests are read after
 * the coroutine finishes. These tests show that Linked and Failed persist across calls, while
 * transport and decode errors leave the flow in Initial.
 */
#include "ostreld/enroll/enroll.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ostreld/core/encoding.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/http_peer.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld::enroll {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;

// Lower-case form; the upper-case daemon ids in the replies below must read back as this text.
constexpr std::string_view ID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Fills the key with i * 7 + 1 (1, 8, 15, ...), so the base64 and fingerprint expectations repeat
// on each run.
core::PublicKey sample_key() {
  core::PublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// The announced length equals the text size, so the body counts as read whole and under the cap.
http::Body body_of(std::string text) {
  http::Body b;
  b.length = text.size();
  b.bytes = std::move(text);
  return b;
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(EnrollRequestJson, CompactInKeyOrderWithEscapes) {
  EnrollRequest r{.token = "tf_a\"b\\c\n\x01",
                  .pubkey_b64 = "AAEC",
                  .fingerprint = "00ff",
                  .facts = HostFacts::of_this_host(core::Mode::Kernel)};
  // Fields appear in declaration order with no white space; the facts are what of_this_host gives
  // in this test build.
  EXPECT_EQ(r.to_json(),
            R"({"token":"tf_a\"b\\c\n\u0001","pubkey_b64":"AAEC","fingerprint":"00ff",)"
            R"("facts":{"arch":"x86_64","kernel":"darwin-dev","has_kvm":false,"has_userns":false,)"
            R"("mode":"kernel","daemon_version":"0.1.0"}})");
  // to_json follows fields changed after construction.
  r.facts.mode = core::Mode::Userspace;
  r.facts.arch = Arch::Aarch64;
  EXPECT_THAT(r.to_json(), HasSubstr(R"("arch":"aarch64")"));
  EXPECT_THAT(r.to_json(), HasSubstr(R"("mode":"userspace")"));
  EXPECT_EQ(arch_name(Arch::Other), "other");
}

TEST(EnrollStatusResponseJson, ReadsEachKindAndRefusesWithTheReadersMessages) {
  struct Case {
    std::string body;
    std::string error;  // empty: reads
  };
  const std::string linked = std::string(R"({"status":"linked","daemon_id":")") + std::string(ID) +
                             R"(","org_id":"acme","cert_pem":"PEM"})";
  // Pending ignores other fields even of the wrong type, trailing white space is allowed, unknown
  // fields and any key order are accepted, and an upper-case id is taken; column 86 is the closing
  // brace of the object without cert_pem.
  for (
      const Case& c : std::vector<Case>{
          {R"({"status":"pending"})", ""},
          {R"({"status":"pending","daemon_id":5})", ""},
          {linked, ""},
          {linked + " \n\t", ""},
          {R"({"extra":[1,{"x":2}],"cert_pem":"P","status":"linked","org_id":"o","daemon_id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",
           ""},
          {R"({"status":"linked","daemon_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","org_id":"acme"})",
           "missing field `cert_pem` at line 1 column 86"},
          {R"({"status":"linked","daemon_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","org_id":"  ","cert_pem":"P"})",
           "invalid identifier: empty org id"},
          {R"({"status":"done"})", "unknown variant `done`, expected `pending` or `linked`"},
          {R"({"daemon_id":"x"})", "missing field `status`"},
          {R"({"status":"pending","status":"pending"})", "duplicate field `status`"},
          {R"({"status":"linked","org_id":"a","org_id":"b","daemon_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","cert_pem":"P"})",
           "duplicate field `org_id`"},
          {R"({"status":"pending"} x)", "trailing characters"},
          {"<html>502</html>", "expected value"},
          {"", "EOF while parsing a value"},
      }) {
    auto r = EnrollStatusResponse::from_json(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_THAT(r.error().to_string(), HasSubstr(c.error)) << c.body;
      // Every refusal carries a position, including those naming no column in the table.
      EXPECT_THAT(r.error().to_string(), HasSubstr(" at line ")) << c.body;
    }
  }
  // The all-space org id above was refused, but this one keeps its spaces, and the daemon id reads
  // back in lower case.
  auto up = EnrollStatusResponse::from_json(
      R"({"status":"linked","daemon_id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","org_id":" Acme ","cert_pem":"C"})");
  ASSERT_TRUE(up);
  const auto& l = std::get<Linked>(up->kind);
  EXPECT_EQ(l.daemon_id.to_string(), ID);
  EXPECT_EQ(l.org_id.to_string(), " Acme ");
  EXPECT_EQ(l.cert_pem, "C");
}

TEST(ErrorBodyJson, CodeRequiredMessageOptional) {
  auto full = ErrorBody::from_json(R"({"code":"bad","message":"no","x":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ErrorBody{"bad", "no"}));
  auto bare = ErrorBody::from_json(R"({"code":"bad"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->message, "");
  // The code field is required, duplicates are refused and a non-JSON body gives no value.
  EXPECT_FALSE(ErrorBody::from_json(R"({"message":"m"})"));
  EXPECT_FALSE(ErrorBody::from_json(R"({"code":"a","code":"b"})"));
  EXPECT_FALSE(ErrorBody::from_json("Bad Gateway"));
}

TEST(EnrollErrors, DisplayTexts) {
  EXPECT_EQ(EnrollError::http("x").to_string(), "http error: x");
  EXPECT_EQ(EnrollError::rejected("x").to_string(), "enrollment rejected: x");
  EXPECT_EQ(EnrollError::token_burned().to_string(), "token expired or already used");
  EXPECT_EQ(EnrollError::device_link_timed_out().to_string(), "device link timed out");
  EXPECT_EQ(EnrollError::malformed("x").to_string(), "malformed response: x");
  // The arguments are the announced size then the limit, 262145 against 262144.
  EXPECT_EQ(ResponseBodyError::too_large(262145, 262144).to_string(),
            "response body too large: 262145 bytes (limit 262144)");
  EXPECT_EQ(ResponseBodyError::malformed("m").to_string(), "malformed response: m");
}

TEST(EnrollHelpers, TrailingSlashesAndTokenComparison) {
  EXPECT_EQ(trim_trailing_slashes("https://cp.example"), "https://cp.example");
  EXPECT_EQ(trim_trailing_slashes("https://cp.example/"), "https://cp.example");
  EXPECT_EQ(trim_trailing_slashes("https://cp.example/base///"), "https://cp.example/base");
  // Every trailing slash goes, so a text of only slashes becomes empty.
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_TRUE(tokens_equal("tf_abc", "tf_abc"));
  EXPECT_TRUE(tokens_equal("", ""));
  EXPECT_FALSE(tokens_equal("tf_abc", "tf_abd"));
  EXPECT_FALSE(tokens_equal("tf_abc", "tf_ab"));
  // The bytes after an embedded NUL count, so the whole view is compared and not a C string.
  EXPECT_FALSE(tokens_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

// ---------------------------------------------------------------------------------------------
// Judging a reply

TEST(JudgeReply, EveryReplyKind) {
  struct Case {
    const char* name;
    std::uint16_t status;
    http::Body body;
    std::string error;  // empty: a 2xx reply that reads
    bool fails_flow;
  };
  // The endpoint path leads every decode error from a 2xx reply.
  const std::string decode = "decode /api/byoi/enroll/token: ";
  const std::string ok = std::string(R"({"status":"linked","daemon_id":")") + std::string(ID) +
                         R"(","org_id":"acme","cert_pem":"PEM"})";
  // Exactly at the cap: the JSON padded with white space to 262144 bytes.
  std::string at_cap = ok + std::string(BODY_CAP - ok.size(), ' ');
  http::Body over = body_of(std::string(BODY_CAP, ' '));
  over.over_cap = true;
  // The bytes hold only BODY_CAP spaces, but the announced length of 262145 is what the error
  // reports.
  over.length = BODY_CAP + 1;
  http::Body over_error = over;
  // Here 2 spaces, 6 characters of "<html>" and BODY_CAP - 8 x's make exactly BODY_CAP bytes; the
  // expected text has dropped the two leading spaces.
  over_error.bytes = "  <html>" + std::string(BODY_CAP - 8, 'x');
  // Any 2xx reply that fails to decode leaves the flow usable, and any other status fails it. A
  // token_burned code matches only in that exact case at any status, an absent or empty message
  // leaves just the code, and a non-JSON body is trimmed, including the trailing U+00A0, with
  // ill-formed bytes replaced by U+FFFD.
  for (
      const Case& c : std::vector<Case>{
          {"linked", 200, body_of(ok), "", false},
          {"linked_201", 201, body_of(ok), "", false},
          {"at_cap", 200, body_of(at_cap), "", false},
          {"over_cap", 200, over,
           "malformed response: " + decode + "response body too large: 262145 bytes (limit 262144)",
           false},
          {"not_json", 200, body_of("hello"),
           "malformed response: " + decode +
               "malformed response: expected value at line 1 column 1",
           false},
          {"no_cert", 200,
           body_of(
               R"({"status":"linked","daemon_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","org_id":"a"})"),
           "malformed response: " + decode +
               "malformed response: missing field `cert_pem` at line 1 column 83",
           false},
          {"burned_400", 400, body_of(R"({"code":"token_burned","message":"gone"})"),
           "token expired or already used", true},
          {"burned_500", 500, body_of(R"({"code":"token_burned"})"),
           "token expired or already used", true},
          {"burned_other_case", 410, body_of(R"({"code":"Token_Burned","message":"gone"})"),
           "enrollment rejected: Token_Burned: gone", true},
          {"no_message", 403, body_of(R"({"code":"forbidden"})"), "enrollment rejected: forbidden",
           true},
          {"empty_message", 403, body_of(R"({"code":"forbidden","message":""})"),
           "enrollment rejected: forbidden", true},
          {"html_502", 502, body_of("\n  <html><body>Bad Gateway</body></html>\r\n\u00a0"),
           "enrollment rejected: http 502: <html><body>Bad Gateway</body></html>", true},
          {"invalid_utf8", 500, body_of("oops \xff!"),
           "enrollment rejected: http 500: oops \xef\xbf\xbd!", true},
          {"redirect_left", 302, body_of(""), "enrollment rejected: http 302: ", true},
          {"error_over_cap", 500, over_error,
           "enrollment rejected: http 500: <html>" + std::string(BODY_CAP - 8, 'x'), true},
      }) {
    auto v = judge_reply(TOKEN_PATH, c.status, c.body);
    EXPECT_EQ(v.fails_flow, c.fails_flow) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(v.result.has_value()) << c.name << ": " << v.result.error().to_string();
    } else {
      ASSERT_FALSE(v.result.has_value()) << c.name;
      EXPECT_EQ(v.result.error().to_string(), c.error) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The flow against a control plane

class EnrollFlowTest : public ::testing::Test {
 protected:
  // The failure is recorded and the process aborted, because ASSERT cannot be used in a function
  // that returns a value.
  testing::HttpPeer start(const std::string& script) {
    auto p = testing::HttpPeer::start(script, dir_.path());
    if (!p) {
      ADD_FAILURE() << p.error();
      std::abort();
    }
    return std::move(*p);
  }
  // An explicit empty proxy setting, so each request goes straight to the local peer.
  static http::ClientOptions direct() {
    http::ClientOptions o;
    o.proxies = http::ProxySettings{};
    return o;
  }
  // Working directory handed to each HttpPeer this fixture starts.
  testing::TempDir dir_;
};

TEST_F(EnrollFlowTest, LinkedIsFinalAndAnsweredWithoutARequest) {
  // The default route answers any path with a linked reply.
  auto p = start(
      R"({"default": {"status": 200, "body": "{\"status\":\"linked\",\"daemon_id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",\"org_id\":\"acme\",\"cert_pem\":\"PEM\"}"}})");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The base URL is given with trailing slashes, and base_url shows them removed.
    EnrollFlow flow(ex, p.url("/cp//"), sample_key(), direct());
    EXPECT_EQ(flow.base_url(), p.url("/cp"));
    EXPECT_EQ(flow.pubkey_b64(), core::base64_encode(sample_key()));
    EXPECT_EQ(flow.fingerprint(), core::key_fingerprint(sample_key()));
    auto facts = HostFacts::of_this_host(core::Mode::Userspace);
    auto first = co_await flow.enroll_with_token("tf_one", facts);
    OSTRELD_CO_ASSERT(first.has_value());
    EXPECT_EQ(first->daemon_id.to_string(), ID);
    EXPECT_EQ(first->org_id.to_string(), "acme");
    EXPECT_EQ(first->cert_pem, "PEM");
    EXPECT_EQ(flow.state(), EnrollFlow::State::Linked);
    // A different token after Linked gets the stored result back and sends nothing.
    auto again = co_await flow.enroll_with_token("tf_other", facts);
    OSTRELD_CO_ASSERT(again.has_value());
    EXPECT_EQ(*again, *first);
  });
  // The peer records requests, so they are read after the coroutine has finished.
  auto req = p.next_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/cp/api/byoi/enroll/token");
  EXPECT_EQ(req->header("Content-Type"), "application/json");
  EXPECT_EQ(req->body, (EnrollRequest{.token = "tf_one",
                                      .pubkey_b64 = core::base64_encode(sample_key()),
                                      .fingerprint = core::key_fingerprint(sample_key()),
                                      .facts = HostFacts::of_this_host(core::Mode::Userspace)})
                           .to_json());
  // The second call made no request.
  EXPECT_FALSE(p.next_request(std::chrono::milliseconds(300)));
}

TEST_F(EnrollFlowTest, ErrorReplyFailsTheFlowForGood) {
  // A burned-token reply on the first call puts the flow in Failed.
  auto p = start(R"({"default": {"status": 400, "body": "{\"code\":\"token_burned\"}"}})");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EnrollFlow flow(ex, p.url(""), sample_key(), direct());
    auto facts = HostFacts::of_this_host(core::Mode::Userspace);
    auto first = co_await flow.enroll_with_token("tf_secret_1", facts);
    OSTRELD_CO_ASSERT(!first.has_value());
    EXPECT_EQ(first.error(), EnrollError::token_burned());
    EXPECT_EQ(flow.state(), EnrollFlow::State::Failed);
    EXPECT_EQ(flow.failure(), "token expired or already used");
    // Repeating the token gets its own message, and a new token gets the stored failure text;
    // neither message contains the token.
    auto same = co_await flow.enroll_with_token("tf_secret_1", facts);
    OSTRELD_CO_ASSERT(!same.has_value());
    EXPECT_EQ(same.error().to_string(),
              "enrollment rejected: enrollment token already consumed by this flow");
    auto other = co_await flow.enroll_with_token("tf_secret_2", facts);
    OSTRELD_CO_ASSERT(!other.has_value());
    EXPECT_EQ(other.error().to_string(), "enrollment rejected: token expired or already used");
    EXPECT_THAT(other.error().to_string(), Not(HasSubstr("tf_secret")));
  });
  ASSERT_TRUE(p.next_request());
  // Only one request reached the peer, so both later calls were answered from the flow's state.
  EXPECT_FALSE(p.next_request(std::chrono::milliseconds(300)));
}

TEST_F(EnrollFlowTest, PendingFailsTheFlow) {
  // For the token endpoint a pending reply is an error that fails the flow, and later calls report
  // it as rejected.
  auto p = start(R"({"default": {"status": 200, "body": "{\"status\":\"pending\"}"}})");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EnrollFlow flow(ex, p.url(""), sample_key(), direct());
    auto facts = HostFacts::of_this_host(core::Mode::Userspace);
    auto r = co_await flow.enroll_with_token("tf_x", facts);
    OSTRELD_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().to_string(), "malformed response: token enroll returned pending");
    EXPECT_EQ(flow.state(), EnrollFlow::State::Failed);
    auto again = co_await flow.enroll_with_token("tf_y", facts);
    OSTRELD_CO_ASSERT(!again.has_value());
    EXPECT_EQ(again.error().to_string(), "enrollment rejected: token endpoint returned pending");
  });
}

// A transport failure or a malformed 2xx reply leaves the flow free to try again.
TEST_F(EnrollFlowTest, TransportAndDecodeFailuresKeepTheFlowInitial) {
  // The /bad route returns an object without status; every other path announces a length over the
  // cap and then stalls without sending a body.
  auto p = start(R"({"routes": {"/bad/api/byoi/enroll/token": {"status": 200, "body": "{}"}},
                     "default": {"status": 200, "length": 262145, "stall": true}})");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto facts = HostFacts::of_this_host(core::Mode::Userspace);
    {
      EnrollFlow flow(ex, "http://127.0.0.1:9", sample_key(), direct());
      auto r = co_await flow.enroll_with_token("tf_x", facts);
      OSTRELD_CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().kind(), EnrollError::Kind::Http);
      EXPECT_THAT(r.error().to_string(), HasSubstr("127.0.0.1 port 9"));
      EXPECT_EQ(flow.state(), EnrollFlow::State::Initial);
    }
    {
      EnrollFlow flow(ex, p.url("/bad"), sample_key(), direct());
      // Two tries each reach the peer and get the same decode error, showing that a retry is
      // allowed.
      for (int i = 0; i < 2; ++i) {
        auto r = co_await flow.enroll_with_token("tf_x", facts);
        OSTRELD_CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().to_string(),
                  "malformed response: decode /api/byoi/enroll/token: malformed response: "
                  "missing field `status` at line 1 column 2");
        EXPECT_EQ(flow.state(), EnrollFlow::State::Initial);
      }
    }
    {
      // An announced length over the cap is refused before the body is read (the server
      // never sends one).
      EnrollFlow flow(ex, p.url("/big"), sample_key(), direct());
      // The reply stalls, so this returns only because the announced length is checked before any
      // body bytes are awaited.
      auto r = co_await flow.enroll_with_token("tf_x", facts);
      OSTRELD_CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().to_string(),
                "malformed response: decode /api/byoi/enroll/token: response body too large: "
                "262145 bytes (limit 262144)");
    }
    {
      EnrollFlow flow(ex, "http://cp.example.invalid", sample_key(), direct());
      auto r = co_await flow.enroll_with_token("tf_x", facts);
      OSTRELD_CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().to_string(),
                "http error: refusing plain http:// to non-loopback host cp.example.invalid; use "
                "https://");
    }
  });
  // The first two requests the peer recorded are the two tries against /bad.
  EXPECT_EQ(p.next_request()->target, "/bad/api/byoi/enroll/token");
  EXPECT_EQ(p.next_request()->target, "/bad/api/byoi/enroll/token");
}

}  // namespace
}  // namespace ostreld::enroll
