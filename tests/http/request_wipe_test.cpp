// A request body may be a secret (the enrollment token): no buffer of the client's that held it
// goes back to the heap unwiped, whichever way the exchange ends. This binary's global
// allocation functions look into every block freed while a probe is armed, so the test sees
// what the client releases without knowing where it keeps its copies. (curl's own buffers come
// from malloc, not operator new: the enrollment's token test, which replaces free, sees those.)

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "ostreld/http/client.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/http_peer.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace {

constexpr std::string_view SECRET = "enroll-token-7f3c9a1e5b2d4068-must-not-outlive-its-request";

std::atomic<bool> probe_armed{false};
std::atomic<int> secrets_freed{0};

void inspect(const void* block, std::size_t size) noexcept {
  if (block == nullptr || !probe_armed.load(std::memory_order_relaxed) || size < SECRET.size())
    return;
  if (::memmem(block, size, SECRET.data(), SECRET.size()) != nullptr)
    secrets_freed.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}

void release(void* block) noexcept {
  inspect(block, block == nullptr ? 0 : ::malloc_usable_size(block));
  std::free(block);
}

void release(void* block, std::size_t size) noexcept {
  inspect(block, size);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
  release(block);
}
void operator delete[](void* block) noexcept {
  release(block);
}
void operator delete(void* block, std::size_t size) noexcept {
  release(block, size);
}
void operator delete[](void* block, std::size_t size) noexcept {
  release(block, size);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  release(block);
}

namespace ostreld::http {
namespace {

namespace asio = boost::asio;

struct WipeCase {
  const char* path;
  int status;                 // the first reply's
  const char* second_method;  // of the request that follows it; nullptr: none
};

class RequestWipeTest : public ::testing::TestWithParam<WipeCase> {
 protected:
  ostreld::testing::TempDir dir_;
};

TEST_P(RequestWipeTest, TheBodyIsWipedBeforeItsBufferIsReleased) {
  const WipeCase& c = GetParam();
  auto p = ostreld::testing::HttpPeer::start(R"({"routes": {
      "/p301": {"status": 301, "headers": [["Location", "/target"]]},
      "/p302": {"status": 302, "headers": [["Location", "/target"]]},
      "/p303": {"status": 303, "headers": [["Location", "/target"]]},
      "/p307": {"status": 307, "headers": [["Location", "/target"]]},
      "/plain": {"status": 200, "body": "enrolled"},
      "/target": {"status": 200, "body": "enrolled"}}})",
                                             dir_.path());
  ASSERT_TRUE(p) << p.error();
  secrets_freed = 0;
  ostreld::testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClientOptions options;
    options.proxies = ProxySettings{};
    Client client(ex, options);
    // Built before the probe is armed: the test's own temporaries are not the client's.
    std::string body = "{\"token\":\"" + std::string(SECRET) + "\"}";
    std::vector<Header> headers{{"Content-Type", "application/json"}};
    probe_armed = true;
    auto r = co_await client.post(p->url(c.path), std::move(body), std::move(headers));
    OSTRELD_CO_ASSERT(r.has_value());
    EXPECT_EQ(r->head.status, 200);
    EXPECT_EQ(r->body.bytes, "enrolled");
  });
  probe_armed = false;
  EXPECT_EQ(secrets_freed.load(), 0) << "a buffer still held the token when it was freed";

  // The exchange did happen as described, with the token sent once or twice.
  auto first = p->next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "{\"token\":\"" + std::string(SECRET) + "\"}");
  if (c.second_method != nullptr) {
    auto second = p->next_request();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->method, c.second_method);
    EXPECT_EQ(second->body.empty(), std::string_view(c.second_method) == "GET");
  }
}

INSTANTIATE_TEST_SUITE_P(Redirects, RequestWipeTest,
                         ::testing::Values(WipeCase{"/plain", 200, nullptr},
                                           WipeCase{"/p301", 301, "GET"},
                                           WipeCase{"/p302", 302, "GET"},
                                           WipeCase{"/p303", 303, "GET"},
                                           WipeCase{"/p307", 307, "POST"}),
                         [](const auto& info) { return std::to_string(info.param.status); });

// The probe itself: a block freed with the secret in it is seen.
TEST(RequestWipeProbe, SeesASecretLeftInAFreedBuffer) {
  auto* held = new std::string(std::string(SECRET) + " and more");
  // Escapes, so the allocation and its release cannot be folded away.
  asm volatile("" : : "r"(held) : "memory");
  secrets_freed = 0;
  probe_armed = true;
  delete held;
  probe_armed = false;
  EXPECT_GE(secrets_freed.load(), 1);
}

}  // namespace
}  // namespace ostreld::http
