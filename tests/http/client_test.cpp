/*
 * Tests the asynchronous HTTP client against local scripted peers. Each test starts an HttpPeer
 * from a JSON script in the fixture's temporary directory and runs a coroutine body on an executor
 * with testing::run or run_blocking. Inside the body it awaits client calls and checks the reply
 * head, the capped body, the error kind and text, and that open_handles() falls back to zero. Once
 * the body has returned, the peer's recorded requests are read in the order they were sent with
 * next_request. Further tests cover stall limits, cancellation, redirects, plain-http refusal, TLS
 * root trust and proxy settings read from the environment.
 */
#include "ostreld/http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <variant>

#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/http_peer.hpp"
#include "ostreld/testing/silent_peer.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpPeer;
using ::testing::Not;

// Direct connections only, unless a test is about proxies: the test process's own
// environment must not route these requests.
ClientOptions direct(std::optional<std::string> roots = std::nullopt) {
  ClientOptions o;
  // An engaged but empty ProxySettings is set here. HttpProxyFromTheEnvironmentAndNoProxy shows
  // that a Client built without options follows the process environment instead.
  o.proxies = ProxySettings{};
  // nullopt leaves the client on its built-in roots, which TrustsExactlyTheGivenRoots relies on to
  // show that those roots reject the test CA.
  o.roots_pem = std::move(roots);
  return o;
}

// For bodies that block on the peer's report (`wait_closed`): that thread is then taken, so
// the client's strand needs a second one.
template <class Body>
void run_blocking(Body body) {
  // At least two threads even when test_threads() reports one, together with a 30-second duration
  // for the run.
  testing::run_on_threads(std::max(2u, testing::test_threads()), std::move(body),
                          std::chrono::seconds(30));
}

// Each test owns its TempDir for the whole test, so peers and test CAs started in dir_ outlive
// every coroutine that uses them.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpPeer peer(const std::string& script) {
    // The peer's files live in dir_, the fixture's TempDir.
    auto p = HttpPeer::start(script, dir_.path());
    // A failed start records the error text and then aborts the process, because this helper must
    // return a peer and cannot fall through to a test body that has none.
    if (!p) {
      ADD_FAILURE() << p.error();
      std::abort();
    }
    return std::move(*p);
  }
  testing::TempDir dir_;
};

TEST_F(HttpClientTest, GetSendsHeadersAndReadsTheWholeBody) {
  // The default route answers every path with 200, the body "hello" and one extra header.
  auto p = peer(R"({"default": {"status": 200, "body": "hello", "headers": [["X-Reply", "1"]]}})");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    // (Built outside the co_await: GCC 12 cannot initialise a list inside one.)
    std::vector<Header> headers{{"X-Test", "yes"}, {"Accept", "*/*"}};
    auto r = co_await client.get(p.url("/some/path?q=1"), headers);
    OSTRELD_CO_ASSERT(r.has_value());
    EXPECT_EQ(r->head.status, 200);
    // 5 is the length of "hello", so the announced length and the counted body length must agree.
    EXPECT_EQ(r->head.content_length, 5u);
    EXPECT_EQ(r->head.url, p.url("/some/path?q=1"));
    EXPECT_EQ(r->body.bytes, "hello");
    EXPECT_FALSE(r->body.over_cap);
    EXPECT_EQ(r->body.length, 5u);
    // A whole-reply get has released its handle by the time it returns.
    EXPECT_EQ(client.open_handles(), 0u);
  });
  // Read only after run has finished, so the exchange is complete and the peer has recorded it.
  auto req = p.next_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->target, "/some/path?q=1");
  EXPECT_EQ(req->version, "HTTP/1.1");
  EXPECT_EQ(req->header("X-Test"), "yes");
  // The client adds this User-Agent on its own; the test never passes it.
  EXPECT_EQ(req->header("User-Agent"), "ostreld/0.1.0");
  EXPECT_EQ(req->body, "");
}

TEST_F(HttpClientTest, PostSendsTheBodyByteForByte) {
  auto p = peer(R"({"default": {"status": 201, "body": "{}"}})");
  // Longer than curl's threshold for "Expect: 100-continue", with bytes JSON would escape.
  std::string body = "{\"k\":\"" + std::string(3000, 'a') + "\\u0000\"}\n\t\x01\xff";
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    std::vector<Header> headers{{"Content-Type", "application/json"}};
    auto r = co_await client.post(p.url("/api"), body, headers);
    OSTRELD_CO_ASSERT(r.has_value());
    EXPECT_EQ(r->head.status, 201);
    EXPECT_EQ(r->body.bytes, "{}");
  });
  auto req = p.next_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->body, body);
  EXPECT_EQ(req->header("Content-Type"), "application/json");
  EXPECT_EQ(req->header("Content-Length"), std::to_string(body.size()));
  // The client must not send an Expect header even for a body this large.
  EXPECT_EQ(req->header("Expect"), std::nullopt);
}

// The head arrives while the server has not sent (and never sends) the body: a caller can
// refuse on the announced length without reading, and dropping the exchange ends it.
TEST_F(HttpClientTest, HeadComesBeforeTheBodyAndDroppingTheExchangeEndsIt) {
  // The peer announces 262145 bytes and then sends none of them, so only the head can ever arrive.
  auto p = peer(R"({"default": {"status": 200, "length": 262145, "stall": true}})");
  run_blocking([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    {
      Request req;
      req.url = p.url("/m");
      // send returns as soon as the head is in, before any body is read.
      auto x = co_await client.send(std::move(req));
      OSTRELD_CO_ASSERT(x.has_value());
      EXPECT_EQ(x->head().status, 200);
      EXPECT_EQ(x->head().content_length, 262145u);
      // The live exchange holds the one open handle.
      EXPECT_EQ(client.open_handles(), 1u);
    }
    // x was destroyed at the end of the block above. wait_closed blocks this thread until the peer
    // sees the connection close, which is why run_blocking supplies a second thread.
    EXPECT_TRUE(p.wait_closed());
    EXPECT_EQ(client.open_handles(), 0u);
  });
}

struct CapCase {
  const char* name;
  std::size_t size;
  std::size_t cap;
  // One of "exact", "none" or "chunked", which are quoted as JSON strings; any other text is
  // inserted into the script unquoted.
  const char* length;  // the peer's length mode
  // The expected over_cap, which is true only when the body is longer than cap.
  bool over;
};

class HttpBodyCapTest : public HttpClientTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(HttpBodyCapTest, BodyIsReadWholeOrStopsPastTheCap) {
  const CapCase& c = GetParam();
  // For example, "exact" becomes "\"exact\"" in the script. Any other value goes in as it stands.
  std::string mode = std::string(c.length) == "exact" || std::string(c.length) == "none" ||
                             std::string(c.length) == "chunked"
                         ? "\"" + std::string(c.length) + "\""
                         : std::string(c.length);
  // For one_over this yields {"default": {"status": 200, "fill": [97, 262145], "length":
  // "exact"}}.
  auto p = peer(R"({"default": {"status": 200, "fill": [97, )" + std::to_string(c.size) +
                R"(], "length": )" + mode + "}}");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    // The third argument is the body cap; the empty braces mean no extra headers.
    auto r = co_await client.get(p.url("/b"), {}, c.cap);
    OSTRELD_CO_ASSERT(r.has_value());
    EXPECT_EQ(r->body.over_cap, c.over);
    // Past the cap, exactly cap bytes are kept while length counts further. For one_over that
    // means 262144 bytes kept and a length greater than 262144 but no more than 262145.
    if (c.over) {
      EXPECT_EQ(r->body.bytes, std::string(c.cap, 'a'));
      EXPECT_GT(r->body.length, c.cap);
      EXPECT_LE(r->body.length, c.size);
    } else {
      EXPECT_EQ(r->body.bytes, std::string(c.size, 'a'));
      EXPECT_EQ(r->body.length, c.size);
    }
    EXPECT_EQ(client.open_handles(), 0u);
  });
}

// zero_cap shows a cap of 0 with a 1-byte body is already over, while empty (0 bytes, cap 0) is
// not: only length > cap counts as over.
INSTANTIATE_TEST_SUITE_P(
    Caps, HttpBodyCapTest,
    ::testing::Values(CapCase{"empty", 0, 0, "exact", false},
                      CapCase{"at_cap", 262144, 262144, "exact", false},
                      CapCase{"one_over", 262145, 262144, "exact", true},
                      CapCase{"one_over_no_length", 262145, 262144, "none", true},
                      CapCase{"at_cap_chunked", 262144, 262144, "chunked", false},
                      CapCase{"over_chunked", 300000, 262144, "chunked", true},
                      CapCase{"uncapped", 1000000, NO_CAP, "exact", false},
                      CapCase{"zero_cap", 1, 0, "exact", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain fixture test on the parameterised class: it calls no GetParam and its script has no
// length key.
TEST_F(HttpBodyCapTest, OnePastTheCapCountsTheWholeBody) {
  auto p = peer(R"({"default": {"status": 200, "fill": [98, 262145]}})");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    auto r = co_await client.get(p.url("/b"), {}, 262144);
    OSTRELD_CO_ASSERT(r.has_value());
    EXPECT_TRUE(r->body.over_cap);
    // One byte past the cap, the count still reaches the full 262145 rather than stopping at
    // 262144.
    EXPECT_EQ(r->body.length, 262145u);
  });
}

// A hostile server streams without end: the client keeps at most the cap and leaves.
TEST_F(HttpClientTest, FloodingServerIsCutOffAtTheCap) {
  auto p = peer(R"({"default": {"status": 200, "flood": true}})");
  run_blocking([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    // A 64 KiB cap against a stream that never ends.
    auto r = co_await client.get(p.url("/flood"), {}, 65536);
    OSTRELD_CO_ASSERT(r.has_value());
    EXPECT_TRUE(r->body.over_cap);
    EXPECT_EQ(r->body.bytes.size(), 65536u);
    // Stopped within a few network reads of the cap, not at the end of 256 MiB.
    EXPECT_LT(r->body.length, 4u * 1024 * 1024);
    // The client must close the connection, not merely stop storing bytes.
    EXPECT_TRUE(p.wait_closed());
    EXPECT_EQ(client.open_handles(), 0u);
  });
}

TEST_F(HttpClientTest, EndlessHeadIsCutOff) {
  auto p = peer(R"({"default": {"status": 200, "header_flood": true}})");
  run_blocking([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    auto r = co_await client.get(p.url("/h"));
    OSTRELD_CO_ASSERT(!r.has_value());
    // The message names the head cap of 262144 bytes.
    EXPECT_EQ(r.error().to_string(), "reply head larger than 262144 bytes");
    EXPECT_TRUE(p.wait_closed());
    EXPECT_EQ(client.open_handles(), 0u);
  });
}

// One header line longer than curl can hold is a head too large as well, in the same words,
// whether it comes in the final reply or in a redirect.
TEST_F(HttpClientTest, AnOverlongHeaderLineIsAHeadTooLarge) {
  // 120 × 1024 = 122880 bytes in one header value.
  const std::string line(120 * 1024, 'y');
  // /hop is a 302 to /h carrying the big header, and every other path gets a 200 with the same
  // header. The two paths therefore test a big line in a redirect and in a final reply.
  auto p =
      peer(R"({"routes": {"/hop": {"status": 302, "headers": [["Location", "/h"], ["X-Big", ")" +
           line + R"("]]}}, "default": {"status": 200, "body": "x", "headers": [["X-Big", ")" +
           line + R"("]]}})");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    for (const char* path : {"/h", "/hop"}) {
      auto r = co_await client.get(p.url(path));
      OSTRELD_CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().kind(), HttpError::Kind::Transfer) << path;
      EXPECT_EQ(r.error().to_string(), "reply head larger than 262144 bytes") << path;
      EXPECT_EQ(client.open_handles(), 0u) << path;
    }
  });
}

// The trailer of a chunked body is header lines too: a line longer than curl can hold, or more
// of them than the head's cap, is a head too large, in the same words. Trailers within the
// bounds leave the body as it is.
TEST_F(HttpClientTest, AnOverlongTrailerIsAHeadTooLarge) {
  const std::string line(120 * 1024, 't');
  // 300 trailer lines of 1000-byte values, about 300000 bytes in all, which is more than the
  // 262144 cap although each line is short.
  std::string many;
  for (int i = 0; i < 300; ++i)
    many += std::string(i == 0 ? "" : ", ") + R"(["X-Part", ")" + std::string(1000, 'u') + R"("])";
  // Three chunked replies with the body "chunks" that differ only in their trailers.
  auto p = peer(R"({"routes": {
      "/long": {"body": "chunks", "length": "chunked", "trailers": [["X-Sum", ")" +
                line + R"("]]},
      "/many": {"body": "chunks", "length": "chunked", "trailers": [)" +
                many + R"(]},
      "/fine": {"body": "chunks", "length": "chunked", "trailers": [["X-Sum", "1"]]}}})");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    for (const char* path : {"/long", "/many"}) {
      auto r = co_await client.get(p.url(path));
      OSTRELD_CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().kind(), HttpError::Kind::Transfer) << path;
      EXPECT_EQ(r.error().to_string(), "reply head larger than 262144 bytes") << path;
      EXPECT_EQ(client.open_handles(), 0u) << path;
    }
    // The same client still succeeds after the two failures, and small trailers do not change the
    // body.
    auto fine = co_await client.get(p.url("/fine"));
    OSTRELD_CO_ASSERT(fine.has_value());
    EXPECT_EQ(fine->head.status, 200);
    EXPECT_EQ(fine->body.bytes, "chunks");
    EXPECT_EQ(client.open_handles(), 0u);
  });
}

// The client's own words for every exchange that stalls, in whichever phase.
std::string stall_error(int secs) {
  return "Operation too slow. Less than 1 bytes/sec transferred the last " + std::to_string(secs) +
         " seconds";
}

TEST_F(HttpClientTest, StalledServerEndsTheExchangeWithTheClientsError) {
  // One server stops inside the body, the other never answers at all.
  auto p = peer(R"({"routes": {"/hold": {"hold": true}},
                    "default": {"status": 200, "length": 100, "stall": true}})");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClientOptions o = direct();
    // A one-second stall limit, so the error text reads stall_error(1).
    o.stall_limit = 1s;
    Client client(ex, o);
    for (const char* path : {"/s", "/hold"}) {
      auto start = std::chrono::steady_clock::now();
      auto r = co_await client.get(p.url(path));
      OSTRELD_CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().kind(), HttpError::Kind::Transfer) << path;
      EXPECT_EQ(r.error().to_string(), stall_error(1)) << path;
      // Under ten seconds shows that the stall limit ended the exchange.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << path;
      EXPECT_EQ(client.open_handles(), 0u) << path;
    }
  });
}

// Before the head, too, every phase is under the stall limit: a connect that never completes, a
// server that accepts and never speaks TLS or stops inside its ServerHello, a proxy that never
// answers CONNECT. Each ends with the same error, and the connection is given up.
TEST_F(HttpClientTest, AServerSilentBeforeTheHeadFailsWithTheStallError) {
  struct Case {
    const char* name;
    bool connects;         // false: the connect itself never completes
    std::string greeting;  // what the server sends before it falls silent
    bool as_proxy;         // the silent server is the HTTPS proxy
  };
  // A TLS handshake record announcing 122 bytes, of which a ServerHello's first six come.
  const std::string half_hello("\x16\x03\x03\x00\x7a\x02\x00\x00\x76\x03\x03", 11);
  const Case cases[] = {
      {"tcp_connect", false, "", false},
      {"no_server_hello", true, "", false},
      {"half_server_hello", true, half_hello, false},
      {"proxy_connect", true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the connect case, unreachable() gives a port where the connect never completes.
    auto silent =
        c.connects ? testing::SilentPeer::start(c.greeting) : testing::SilentPeer::unreachable();
    ASSERT_TRUE(silent) << silent.error();
    // The client reaches the silent server through this loopback address and port in both the
    // direct and the proxy cases.
    const std::string at = "127.0.0.1:" + std::to_string(silent->port());
    testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ClientOptions o = direct();
      o.stall_limit = 1s;
      // Only the HTTPS proxy points at the silent server, so the request stalls while waiting for
      // the proxy to answer CONNECT.
      if (c.as_proxy)
        o.proxies->https = "http://" + at;
      Client client(ex, o);
      // (Named: GCC 12 destroys a temporary of a co_await twice.)
      std::string url = c.as_proxy ? "https://control.example.invalid/api" : "https://" + at + "/m";
      auto start = std::chrono::steady_clock::now();
      auto r = co_await client.get(std::move(url));
      OSTRELD_CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().kind(), HttpError::Kind::Transfer);
      EXPECT_EQ(r.error().to_string(), stall_error(1));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      EXPECT_EQ(client.open_handles(), 0u);
    });
    // Only a server that accepted can report it; one accept followed by one departure shows the
    // client dropped the connection.
    if (c.connects) {
      EXPECT_TRUE(silent->wait_accepted(1));
      EXPECT_TRUE(silent->wait_left(1)) << "the client kept the connection";
    }
  }
}

// Cancelling the awaiting coroutine (here: losing a race) returns at once and frees the
// handle, whether the exchange waits for its head or for its body.
TEST_F(HttpClientTest, CancelledExchangeReturnsAtOnceAndLeavesNoHandle) {
  // /hold is expected never to answer, and /body announces 10 bytes and stalls, so one race is
  // lost waiting for the head and the other waiting for the body.
  auto p = peer(R"({"routes": {"/hold": {"hold": true},
                               "/body": {"status": 200, "length": 10, "stall": true}}})");
  run_blocking([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    for (const char* path : {"/hold", "/body"}) {
      asio::steady_timer timer(ex, 200ms);
      auto start = std::chrono::steady_clock::now();
      // The || operator cancels the awaitable that loses and returns a variant, in which index 1
      // means the timer won.
      auto race = co_await (client.get(p.url(path)) || timer.async_wait(asio::use_awaitable));
      EXPECT_EQ(race.index(), 1u) << path;
      // Three seconds against a 200 ms timer shows the cancelled get returned promptly.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << path;
      // wait_closed blocks its thread, so this test runs under run_blocking.
      EXPECT_TRUE(p.wait_closed()) << path;
      EXPECT_EQ(client.open_handles(), 0u) << path;
    }
  });
}

TEST_F(HttpClientTest, CancelledReadReportsCancelled) {
  auto p = peer(R"({"default": {"status": 200, "length": 10, "stall": true}})");
  run_blocking([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    Request req;
    req.url = p.url("/");
    // The head arrives, and then the body stalls after 10 announced bytes.
    auto x = co_await client.send(std::move(req));
    OSTRELD_CO_ASSERT(x.has_value());
    asio::steady_timer timer(ex, 100ms);
    // This stays empty unless the inner coroutine gets past its co_await.
    std::optional<std::expected<Body, HttpError>> body;
    auto race = co_await ([&]() -> asio::awaitable<void> { body = co_await x->read_body(); }() ||
                                       timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(race.index(), 1u);
    OSTRELD_CO_ASSERT(body.has_value());
    OSTRELD_CO_ASSERT(!body->has_value());
    EXPECT_EQ(body->error().kind(), HttpError::Kind::Cancelled);
    EXPECT_TRUE(p.wait_closed());
    EXPECT_EQ(client.open_handles(), 0u);
  });
}

TEST_F(HttpClientTest, RedirectsAreFollowedLikeCommonClients) {
  std::string routes;
  // /hop1 to /hop11 each redirect with 302 to the next path, and /hop12 ends the chain.
  for (int i = 1; i <= 11; ++i)
    routes += "\"/hop" + std::to_string(i) +
              "\": {\"status\": 302, \"headers\": [[\"Location\", \"/hop" + std::to_string(i + 1) +
              "\"]]},";
  auto p = peer(R"({"routes": {)" + routes + R"(
      "/hop12": {"status": 200, "body": "end"},
      "/p302": {"status": 302, "headers": [["Location", "/target"]]},
      "/p303": {"status": 303, "headers": [["Location", "/target"]]},
      "/p307": {"status": 307, "headers": [["Location", "/target"]]},
      "/p308": {"status": 308, "headers": [["Location", "/target"]]},
      "/target": {"status": 200, "body": "arrived"},
      "/away": {"status": 301, "headers": [["Location", "http://example.invalid:8080/x"]]},
      "/nolocation": {"status": 302, "body": "stay"}}})");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    // 302 and 303 turn a POST into a GET; 307 and 308 repeat the POST with its body.
    const std::map<std::string, std::string> expected_method{
        {"/p302", "GET"}, {"/p303", "GET"}, {"/p307", "POST"}, {"/p308", "POST"}};
    // The map iterates in key order, so each POST's two requests are read from the peer before the
    // next POST is sent.
    for (const auto& [path, method] : expected_method) {
      std::vector<Header> headers{{"Content-Type", "text/plain"}};
      auto r = co_await client.post(p.url(path), "payload", headers);
      OSTRELD_CO_ASSERT(r.has_value());
      EXPECT_EQ(r->head.status, 200);
      EXPECT_EQ(r->head.url, p.url("/target"));
      EXPECT_EQ(r->body.bytes, "arrived");
      // The original POST and the request that followed the redirect, in that order.
      auto first = p.next_request();
      auto second = p.next_request();
      OSTRELD_CO_ASSERT(first && second);
      EXPECT_EQ(first->method, "POST");
      EXPECT_EQ(second->method, method) << path;
      EXPECT_EQ(second->target, "/target");
      // Once the method becomes GET the body is dropped; with POST it is sent again as "payload".
      EXPECT_EQ(second->body, method == "POST" ? "payload" : "") << path;
    }
    // Ten redirects are followed; the eleventh is not.
    auto ten = co_await client.get(p.url("/hop2"));
    OSTRELD_CO_ASSERT(ten.has_value());
    EXPECT_EQ(ten->body.bytes, "end");
    auto eleven = co_await client.get(p.url("/hop1"));
    OSTRELD_CO_ASSERT(!eleven.has_value());
    EXPECT_EQ(eleven.error().to_string(), "Maximum (10) redirects followed");
    // Every hop is under the plain-http rule: nothing goes out to the non-loopback host.
    auto away = co_await client.get(p.url("/away"));
    OSTRELD_CO_ASSERT(!away.has_value());
    EXPECT_EQ(away.error().kind(), HttpError::Kind::Refused);
    EXPECT_EQ(away.error().to_string(),
              "refusing plain http:// to non-loopback host example.invalid; use https://");
    // A redirect status without a Location is the reply itself.
    auto stay = co_await client.get(p.url("/nolocation"));
    OSTRELD_CO_ASSERT(stay.has_value());
    EXPECT_EQ(stay->head.status, 302);
    EXPECT_EQ(stay->body.bytes, "stay");
    EXPECT_EQ(client.open_handles(), 0u);
  });
}

TEST(HttpPlainHttp, OnlyLoopbackHostsMayBeReachedInClear) {
  struct Case {
    const char* url;
    const char* refused_host;  // nullptr: allowed
  };
  for (const Case& c : {
           Case{"http://example.com/x", "example.com"},
           Case{"http://example.com:8080/x", "example.com"},
           Case{"HTTP://Example.COM/", "Example.COM"},
           Case{"http://10.0.0.1/", "10.0.0.1"},
           Case{"http://128.0.0.1/", "128.0.0.1"},
           Case{"http://[2001:db8::1]:80/", "2001:db8::1"},
           Case{"http://[::2]/", "::2"},
           Case{"http://localhost.example.com/", "localhost.example.com"},
           Case{"http://user:pw@example.com/", "example.com"},
           Case{"http://127.0.0.1:9/", nullptr},
           Case{"http://127.255.1.2/", nullptr},
           Case{"http://[::1]:8080/", nullptr},
           Case{"http://localhost:1/", nullptr},
           Case{"http://LocalHost/", nullptr},
           Case{"https://example.com/", nullptr},
           Case{"not a url", nullptr},
       }) {
    // "not a url" passes this check and only fails later, in HttpErrors below.
    auto r = check_plain_http(c.url);
    if (c.refused_host == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.url;
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error().kind(), HttpError::Kind::Refused);
      EXPECT_EQ(r.error().to_string(), std::string("refusing plain http:// to non-loopback host ") +
                                           c.refused_host + "; use https://")
          << c.url;
    }
  }
}

TEST(HttpPlainHttp, SendRefusesBeforeAnyConnection) {
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    // The non-loopback http URL is refused before the client connects.
    auto r = co_await client.post("http://control.example.invalid/api", "{\"token\":\"t\"}");
    OSTRELD_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "refusing plain http:// to non-loopback host control.example.invalid; use https://");
    EXPECT_EQ(client.open_handles(), 0u);
  });
}

TEST(HttpErrors, TransferFailuresAreOneLineOfCurlText) {
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    // Port 9 (discard) on loopback: nobody listens in the test environment.
    auto refused = co_await client.get("http://127.0.0.1:9/");
    OSTRELD_CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().kind(), HttpError::Kind::Transfer);
    // The message names the host and port that refused the connection, and must be a single line.
    EXPECT_THAT(refused.error().to_string(), HasSubstr("127.0.0.1 port 9"));
    EXPECT_THAT(refused.error().to_string(), Not(HasSubstr("\n")));
    // A string that is not a URL still produces a non-empty message.
    auto bad = co_await client.get("not a url");
    OSTRELD_CO_ASSERT(!bad.has_value());
    EXPECT_FALSE(bad.error().to_string().empty());
    // An unsupported scheme is named in the message.
    auto scheme = co_await client.get("ftp://127.0.0.1/x");
    OSTRELD_CO_ASSERT(!scheme.has_value());
    EXPECT_THAT(scheme.error().to_string(), HasSubstr("ftp"));
    EXPECT_EQ(client.open_handles(), 0u);
  });
}

// An empty subclass, so that the TLS tests are reported under their own suite name.
class HttpTlsTest : public HttpClientTest {};

TEST_F(HttpTlsTest, TrustsExactlyTheGivenRoots) {
  // Two separate CAs in dir_: the peer's certificate is signed by "trusted", and "other" is used
  // only as a wrong root.
  auto ca = testing::make_test_ca(dir_.path(), "trusted");
  auto other = testing::make_test_ca(dir_.path(), "other");
  ASSERT_TRUE(ca) << ca.error();
  ASSERT_TRUE(other) << other.error();
  // The peer serves TLS with the server key and certificate from the trusted CA.
  auto p = HttpPeer::start(R"({"default": {"status": 200, "body": "secure"}})", dir_.path(),
                           std::pair{ca->server_cert, ca->server_key});
  ASSERT_TRUE(p) << p.error();
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client trusting(ex, direct(ca->ca_pem));
    auto ok = co_await trusting.get(p->url("/"));
    OSTRELD_CO_ASSERT(ok.has_value());
    EXPECT_EQ(ok->body.bytes, "secure");
    // The same certificate must also be accepted when the server is reached by the name localhost.
    auto by_name = co_await trusting.get("https://localhost:" + std::to_string(p->port()) + "/");
    OSTRELD_CO_ASSERT(by_name.has_value());
    // Another CA, and the built-in web roots, do not vouch for the test server.
    for (auto roots : {std::optional<std::string>(other->ca_pem), std::optional<std::string>()}) {
      Client client(ex, direct(roots));
      auto r = co_await client.get(p->url("/"));
      OSTRELD_CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().kind(), HttpError::Kind::Transfer);
      // The failure text mentions the certificate.
      EXPECT_THAT(r.error().to_string(), HasSubstr("certificate"));
      EXPECT_EQ(client.open_handles(), 0u);
    }
  });
}

TEST(HttpProxySettings, ReadFromTheEnvironmentUpperCaseFirst) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    ProxySettings want;
  };
  for (const Case& c : {
           // Upper-case names win over lower-case ones, and an empty upper-case value falls
           // through to the lower-case one. ALL_PROXY fills http but does not replace a set
           // HTTPS_PROXY, all_proxy alone fills both, and NO_PROXY wins over no_proxy.
           Case{{}, {}},
           Case{{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
                {.http = "http://up:1", .https = "", .no_proxy = ""}},
           Case{{{"http_proxy", "http://low:1"}},
                {.http = "http://low:1", .https = "", .no_proxy = ""}},
           Case{{{"HTTPS_PROXY", "http://s:1"}, {"https_proxy", "http://t:1"}},
                {.http = "", .https = "http://s:1", .no_proxy = ""}},
           Case{{{"ALL_PROXY", "socks5://a:1"}, {"HTTPS_PROXY", "http://s:1"}},
                {.http = "socks5://a:1", .https = "http://s:1", .no_proxy = ""}},
           Case{{{"all_proxy", "http://a:1"}},
                {.http = "http://a:1", .https = "http://a:1", .no_proxy = ""}},
           Case{{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
                {.http = "http://low:1", .https = "", .no_proxy = ""}},
           Case{{{"NO_PROXY", "127.0.0.1,.internal"}, {"no_proxy", "x"}},
                {.http = "", .https = "", .no_proxy = "127.0.0.1,.internal"}},
           Case{{{"no_proxy", "*"}}, {.http = "", .https = "", .no_proxy = "*"}},
       }) {
    // The lookup returns nullptr for names that are not set, as getenv does.
    auto got = ProxySettings::from_environment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.want);
  }
}

// The real environment: upper-case HTTP_PROXY (which curl itself ignores) routes plain http
// through the proxy, and NO_PROXY sends matching hosts direct.
TEST_F(HttpClientTest, HttpProxyFromTheEnvironmentAndNoProxy) {
  auto target = peer(R"({"default": {"status": 200, "body": "direct"}})");
  auto proxy = peer(R"({"default": {"status": 200, "body": "via proxy"}})");
  // The destructor unsets the two variables this test sets, even when an ASSERT returns early.
  struct Restore {
    ~Restore() {
      ::unsetenv("HTTP_PROXY");
      ::unsetenv("NO_PROXY");
    }
  } restore;
  // Clears every other proxy variable so that only HTTP_PROXY can route the first request.
  for (const char* v :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy"})
    ::unsetenv(v);
  ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
  ::unsetenv("NO_PROXY");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A client without options takes its proxy settings from the environment.
    Client client(ex);
    auto r = co_await client.get(target.url("/thing"));
    OSTRELD_CO_ASSERT(r.has_value());
    EXPECT_EQ(r->body.bytes, "via proxy");
  });
  auto seen = proxy.next_request();
  ASSERT_TRUE(seen);
  // The proxy receives the full target URL, not just the path.
  EXPECT_EQ(seen->target, target.url("/thing"));

  ::setenv("NO_PROXY", "127.0.0.1", 1);
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex);
    auto r = co_await client.get(target.url("/thing"));
    OSTRELD_CO_ASSERT(r.has_value());
    EXPECT_EQ(r->body.bytes, "direct");
  });
  auto direct_seen = target.next_request();
  ASSERT_TRUE(direct_seen);
  EXPECT_EQ(direct_seen->target, "/thing");
}

// Several exchanges at once on one client, on the test's runtime threads.
TEST_F(HttpClientTest, ConcurrentExchangesOnOneClient) {
  // Each reply is a 100000-byte body.
  auto p = peer(R"({"default": {"status": 200, "fill": [99, 100000]}})");
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, direct());
    // An error becomes size 0, so a failed exchange shows up as a size mismatch below.
    auto one = [&]() -> asio::awaitable<std::size_t> {
      auto r = co_await client.get(p.url("/c"));
      co_return r ? r->body.bytes.size() : 0;
    };
    // The && operator runs all three gets at once on the same client and waits for all of them.
    auto [a, b, c] = co_await (one() && one() && one());
    EXPECT_EQ(a, 100000u);
    EXPECT_EQ(b, 100000u);
    EXPECT_EQ(c, 100000u);
    EXPECT_EQ(client.open_handles(), 0u);
  });
}

}  // namespace
}  // namespace ostreld::http
