/*
 * Checks the relay URL guard and the IPv6 text reader it relies on. Each UrlCase pairs a URL with
 * the exact text its refusal must show, built by the three formatters below. The parameterized
 * test passes a URL when no text is expected; otherwise it requires a Connect-kind error with
 * exactly that text. The IPv6 test checks which forms parse, and the 16 bytes one mixed form
 * fills.
 */
#include "ostreld/tunnel/relay_url.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace ostreld::tunnel {
namespace {

struct UrlCase {
  const char* url;
  // Empty when the URL passes; otherwise the whole display text.
  std::string error;
};

std::string refused(const char* host) {
  return std::string("connect failed: refusing plaintext ws:// to non-loopback relay ") + host +
         ": the session handshake + all workspace traffic would be cleartext. Use wss://.";
}

// The whole URL is quoted, not just the host, because no host could be extracted.
std::string no_host(const char* url) {
  return std::string("connect failed: relay url has no host: ") + url;
}

std::string bad_scheme(const char* url) {
  return std::string("connect failed: relay url must be ws(s)://, got ") + url;
}

class CheckRelayUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(CheckRelayUrl, GivesTheExactVerdict) {
  const UrlCase& c = GetParam();
  auto result = check_relay_url(c.url);
  if (c.error.empty()) {
    // gtest evaluates the streamed message only on failure, so error() is read only when there is
    // no value.
    EXPECT_TRUE(result.has_value()) << c.url << ": " << result.error().to_string();
  } else {
    // ASSERT rather than EXPECT, so a successful result never reaches the error() calls below.
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(result.error().kind(), TunnelError::Kind::Connect);
    EXPECT_EQ(result.error().to_string(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LoopbackRule, CheckRelayUrl,
    ::testing::Values(
        // wss:// is accepted whatever the host; TLS checks it later.
        UrlCase{"wss://relay.example.com/tunnel", ""}, UrlCase{"wss://10.0.0.1", ""},
        UrlCase{"wss://", ""}, UrlCase{"ws://localhost:8443/tunnel", ""},
        UrlCase{"ws://LocalHost", ""}, UrlCase{"ws://127.0.0.1:9000", ""},
        UrlCase{"ws://127.255.255.254", ""}, UrlCase{"ws://[::1]:8443/", ""},
        UrlCase{"ws://[0:0:0:0:0:0:0:1]", ""}, UrlCase{"ws://user:pw@127.0.0.1/", ""},
        UrlCase{"ws://a@b@localhost/", ""}, UrlCase{"ws://[::0.0.0.1]/", ""},
        UrlCase{"ws://[0::1]", ""}, UrlCase{"ws://127.0.0.1?q", ""},
        UrlCase{"ws://127.0.0.1#frag", ""},
        // No closing bracket: the host runs to the end and is ::1; the client refuses later.
        UrlCase{"ws://[::1", ""}, UrlCase{"ws://localhost./", refused("localhost.")},
        UrlCase{"ws://127.1", refused("127.1")},
        UrlCase{"ws://127.000.000.001", refused("127.000.000.001")},
        UrlCase{"ws://[::ffff:127.0.0.1]", refused("::ffff:127.0.0.1")},
        UrlCase{"ws://10.0.0.1:8443", refused("10.0.0.1")},
        UrlCase{"ws://10.0.0.1/?x=@localhost", refused("10.0.0.1")},
        UrlCase{"ws://localhost@10.0.0.1", refused("10.0.0.1")},
        UrlCase{"ws://localhost%2e/", refused("localhost%2e")},
        UrlCase{"ws:// localhost", refused(" localhost")},
        UrlCase{"ws://[::1%lo]", refused("::1%lo")},
        UrlCase{"ws://[1:2:3:4:5:6:7:8:9]", refused("1:2:3:4:5:6:7:8:9")},
        UrlCase{"ws://[0:0:0:0:0:0:0:0:1]", refused("0:0:0:0:0:0:0:0:1")},
        UrlCase{"ws://[0:0:0:0::0:0:0:1]", refused("0:0:0:0::0:0:0:1")},
        UrlCase{"ws://[00001::1]", refused("00001::1")}, UrlCase{"ws://[::1:]", refused("::1:")},
        UrlCase{"ws://256.0.0.1", refused("256.0.0.1")},
        UrlCase{"ws://127.0.0.1.", refused("127.0.0.1.")},
        UrlCase{"ws://localhostx", refused("localhostx")}, UrlCase{"ws://", no_host("ws://")},
        UrlCase{"ws://:8080/", no_host("ws://:8080/")},
        UrlCase{"ws://user@/", no_host("ws://user@/")},
        UrlCase{"ws://[]:80", no_host("ws://[]:80")}, UrlCase{"ws:///path", no_host("ws:///path")},
        UrlCase{"WSS://relay.example.com", bad_scheme("WSS://relay.example.com")},
        UrlCase{"WS://localhost", bad_scheme("WS://localhost")},
        UrlCase{"http://localhost", bad_scheme("http://localhost")},
        UrlCase{"mock://relay", bad_scheme("mock://relay")}, UrlCase{"", bad_scheme("")},
        UrlCase{"ws:/localhost", bad_scheme("ws:/localhost")},
        UrlCase{"wss:/x", bad_scheme("wss:/x")}));

TEST(Ipv6Text, ReadsTheStandardForms) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c :
       {Case{"::", true}, Case{"::1", true}, Case{"1::", true}, Case{"1:2:3:4:5:6:7:8", true},
        Case{"1:2:3:4:5:6:1.2.3.4", true}, Case{"::ffff:1.2.3.4", true}, Case{"fe80::1:2", true},
        Case{"1:2:3:4:5:6:7", false}, Case{":1", false}, Case{"1:", false}, Case{"1:::2", false},
        Case{"1::2::3", false}, Case{"1.2.3.4", false}, Case{"::1.2.3", false},
        Case{"::01.2.3.4", false}, Case{"g::", false}, Case{"", false},
        Case{"1:2:3:4:5:6:7:1.2.3.4", false}}) {
    // The one-argument overload only reports whether the text parses.
    EXPECT_EQ(parse_ipv6(c.text), c.ok) << c.text;
  }
  unsigned char bytes[16];
  ASSERT_TRUE(parse_ipv6("fe80::a:1.2.3.4", bytes));
  const unsigned char expected[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
}

}  // namespace
}  // namespace ostreld::tunnel
