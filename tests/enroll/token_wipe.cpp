// The enrollment token is in no block the process frees, whichever reply comes: the request body
// is built once at its size, the HTTP client wipes its copy, and libcurl's own buffers (its
// request buffer, one per redirect hop) are wiped before they go back to the heap. This binary
// replaces the C library's free and realloc (glibc lets the main program do so) with ones that
// look into every block handed back while a probe is armed: what the enrollment code, the
// C++ library, the HTTP client and libcurl let go of, without knowing where they keep copies.
// Its own binary, since the replacements are for the whole process.

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ostreld/enroll/enroll.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/http_peer.hpp"
#include "ostreld/testing/temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define OSTRELD_FREE_PROBE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTRELD_FREE_PROBE 0
#endif
#endif
#ifndef OSTRELD_FREE_PROBE
#define OSTRELD_FREE_PROBE 1
#endif

namespace {

constexpr std::string_view TOKEN = "tf_enroll-7f3c9a1e5b2d4068c1d9-must-not-outlive-its-request";

std::atomic<bool> probe_armed{false};
std::atomic<int> tokens_freed{0};

}  // namespace

#if OSTRELD_FREE_PROBE
namespace {

bool holds_token(void* block) noexcept {
  if (block == nullptr || !probe_armed.load(std::memory_order_relaxed))
    return false;
  const std::size_t size = ::malloc_usable_size(block);
  return size >= TOKEN.size() && ::memmem(block, size, TOKEN.data(), TOKEN.size()) != nullptr;
}

}  // namespace

// The C library's own entry points, which the replacements forward to.
extern "C" void __libc_free(void* block);
extern "C" void* __libc_realloc(void* block, size_t);

extern "C" void free(void* block) noexcept {
  if (holds_token(block))
    tokens_freed.fetch_add(1, std::memory_order_relaxed);
  __libc_free(block);
}

extern "C" void* realloc(void* block, size_t size) noexcept {
  // Looked at before the call: a block that moves is freed with what it held.
  const bool held = holds_token(block);
  void* moved = __libc_realloc(block, size);
  if (held && moved != block && (moved != nullptr || size == 0))
    tokens_freed.fetch_add(1, std::memory_order_relaxed);
  return moved;
}
#endif

namespace ostreld::enroll {
namespace {

namespace asio = boost::asio;

class TokenWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !OSTRELD_FREE_PROBE
    GTEST_SKIP() << "AddressSanitizer owns free and realloc: the probe cannot replace them";
#endif
  }
  testing::TempDir dir_;
};

core::PublicKey sample_key() {
  core::PublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// The probe itself: a block freed, or moved by realloc, with the token in it is seen.
TEST_F(TokenWipeTest, TheProbeSeesATokenLeftInAFreedOrMovedBlock) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "realloc" : "free");
    auto* block = static_cast<char*>(std::malloc(TOKEN.size()));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, TOKEN.data(), TOKEN.size());
    // Escapes, so the allocation and its release cannot be folded away.
    asm volatile("" : : "r"(block) : "memory");
    tokens_freed = 0;
    probe_armed = true;
    if (move) {
      void* grown = std::realloc(block, 1 << 20);  // too large to grow in place
      asm volatile("" : : "r"(grown) : "memory");
      probe_armed = false;
      std::free(grown);
    } else {
      std::free(block);
      probe_armed = false;
    }
    EXPECT_EQ(tokens_freed.load(), 1);
  }
}

struct WipeCase {
  const char* name;
  const char* path;           // under the peer's URL: the control plane's base
  const char* second_method;  // of the request after the first reply; nullptr: none
};

void PrintTo(const WipeCase& c, std::ostream* os) {
  *os << c.name;
}

class TokenWipeFlowTest : public TokenWipeTest, public ::testing::WithParamInterface<WipeCase> {};

TEST_P(TokenWipeFlowTest, NoFreedBlockHoldsTheTokenAfterAnEnrollment) {
  const WipeCase& c = GetParam();
  const std::string linked =
      R"({\"status\":\"linked\",\"daemon_id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",)"
      R"(\"org_id\":\"acme\",\"cert_pem\":\"PEM\"})";
  auto p = testing::HttpPeer::start(R"({"routes": {
      "/api/byoi/enroll/token": {"status": 200, "body": ")" +
                                        linked + R"("},
      "/p302/api/byoi/enroll/token": {"status": 302,
                                      "headers": [["Location", "/api/byoi/enroll/token"]]},
      "/p307/api/byoi/enroll/token": {"status": 307,
                                      "headers": [["Location", "/api/byoi/enroll/token"]]}}})",
                                    dir_.path());
  ASSERT_TRUE(p) << p.error();
  // Made before the probe is armed and freed after: the test's own copy is not the program's.
  const std::string token(TOKEN);
  const auto facts = HostFacts::of_this_host(core::Mode::Userspace);
  tokens_freed = 0;
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    http::ClientOptions direct;
    direct.proxies = http::ProxySettings{};
    probe_armed = true;
    {
      // The flow, its client and curl's handles are all let go of while the probe looks.
      EnrollFlow flow(ex, p->url(c.path), sample_key(), direct);
      auto r = co_await flow.enroll_with_token(token, facts);
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    }
  });
  probe_armed = false;
  EXPECT_EQ(tokens_freed.load(), 0) << "a block still held the token when it was freed";

  // The exchange did happen as described: the token sent, then the redirect followed.
  auto first = p->next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "POST");
  EXPECT_NE(first->body.find(TOKEN), std::string::npos);
  if (c.second_method != nullptr) {
    auto second = p->next_request();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->target, "/api/byoi/enroll/token");
    EXPECT_EQ(second->method, c.second_method);
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, TokenWipeFlowTest,
                         ::testing::Values(WipeCase{"ok", "", nullptr},
                                           WipeCase{"found_then_ok", "/p302", "GET"},
                                           WipeCase{"temporary_then_ok", "/p307", "POST"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostreld::enroll
