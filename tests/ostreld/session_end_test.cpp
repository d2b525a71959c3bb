// A relay session that ends while its connection is alive (the relay ends or resets the control
// stream and keeps the WebSocket open) against the Go test relay: each session's connection goes
// with it, the relay sees that at once, and sessions in a row hold no descriptor or memory.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ostreld/core/async.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/ostreld/relay_session.hpp"
#include "ostreld/testing/go_relay.hpp"
#include "ostreld/testing/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ostreld {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTRELD_SESSION_END_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTRELD_SESSION_END_SANITIZED 1
#endif
#endif

// No workspace is opened in these sessions.
class NoSandboxes : public sandbox::SandboxBackend {
 public:
  asio::awaitable<sandbox::SandboxResult<sandbox::SandboxHandle>> create(
      const sandbox::SandboxSpec&) override {
    co_return std::unexpected(sandbox::SandboxError::unsupported("create"));
  }
  asio::awaitable<sandbox::SandboxResult<void>> start(const sandbox::SandboxHandle& h) override {
    co_return std::unexpected(sandbox::SandboxError::not_found(h.id));
  }
  asio::awaitable<sandbox::SandboxResult<void>> stop(const sandbox::SandboxHandle& h) override {
    co_return std::unexpected(sandbox::SandboxError::not_found(h.id));
  }
  asio::awaitable<sandbox::SandboxResult<void>> freeze(const sandbox::SandboxHandle& h) override {
    co_return std::unexpected(sandbox::SandboxError::not_found(h.id));
  }
  asio::awaitable<sandbox::SandboxResult<void>> destroy(const sandbox::SandboxHandle& h) override {
    co_return std::unexpected(sandbox::SandboxError::not_found(h.id));
  }
  asio::awaitable<sandbox::SandboxResult<sandbox::ExecOutput>> exec(
      const sandbox::SandboxHandle&, const sandbox::ExecRequest&) override {
    co_return std::unexpected(sandbox::SandboxError::unsupported("exec"));
  }
  asio::awaitable<sandbox::SandboxResult<sandbox::SandboxStatus>> status(
      const sandbox::SandboxHandle& h) override {
    co_return std::unexpected(sandbox::SandboxError::not_found(h.id));
  }
  std::uint8_t tier() const override { return 0; }
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// TCP connections in this network namespace that are established toward `port`: on loopback,
// the client ends of the connections to the relay listening there.
std::size_t established_to(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.rfind(':');
    if (colon == std::string::npos)
      continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "01")
      ++n;
  }
  return n;
}

std::size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:"))
      return std::stoul(line.substr(6));
  }
  return 0;
}

class SessionConnectionEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.started());
    config_.relay_url = relay_.url();
    config_.daemon_id = *core::DaemonId::parse(testing::TEST_DAEMON_ID);
    config_.data_dir = temp_ / "data";
    config_.heartbeat_interval_secs = 3600;
    auto audit = audit::AuditLog::open(temp_ / "audit.jsonl");
    ASSERT_TRUE(audit.has_value());
    audit_.emplace(std::move(*audit));
    auto identity = core::Identity::generate();
    ASSERT_TRUE(identity.has_value());
    identity_.emplace(std::move(*identity));
    const std::string address = relay_.address();
    port_ = static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
    runner_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    if (runner_.joinable())
      runner_.join();
  }

  // Starts one session and waits until its control stream is open at the relay.
  std::future<SessionResult> start_session() {
    SessionContext context{config_, *identity_, backend_, *audit_, shutdown_, io_.get_executor()};
    auto session = asio::co_spawn(io_, run_relay_session(context), asio::use_future);
    EXPECT_TRUE(relay_.event("control-open ").has_value()) << "no control stream";
    return session;
  }

  testing::GoRelay relay_{testing::GoRelayOptions{.program = fs::path(OSTRELD_PEERS_DIR) / "relay",
                                                  .script = "control"}};
  testing::TempDir temp_{"ostreld-session-end"};
  config::Config config_;
  std::optional<audit::AuditLog> audit_;
  std::optional<core::Identity> identity_;
  NoSandboxes backend_;
  core::Latch shutdown_;
  std::uint16_t port_ = 0;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::thread runner_;
};

TEST_F(SessionConnectionEnd, EachSessionsConnectionClosesWithItAndSessionsInARowHoldNothing) {
  // The relay ends five sessions with the control stream's FIN and five with its reset, each
  // time keeping the WebSocket open.
  std::optional<std::size_t> descriptors;
  std::size_t rss_after_first = 0;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("session " + std::to_string(i + 1));
    auto session = start_session();
    ASSERT_TRUE(relay_.command(i < 5 ? "ctl-close" : "ctl-reset"));
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
    auto end = session.get();
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_EQ(*end, ostreld::SessionEnd::TunnelDown);
    // The relay sees the session end at once, not when its own deadline would have come.
    EXPECT_TRUE(relay_.event("session-closed ", 5s).has_value());
    EXPECT_TRUE(testing::eventually([&] { return established_to(port_) == 0; }, 5s))
        << established_to(port_) << " connections to the relay remain";
    if (!descriptors) {
      descriptors = open_descriptors();
      rss_after_first = resident_kib();
    } else {
      EXPECT_TRUE(testing::eventually([&] { return open_descriptors() == *descriptors; }, 5s))
          << open_descriptors() << " descriptors open, " << *descriptors << " after the first";
    }
  }
#ifndef OSTRELD_SESSION_END_SANITIZED
  // A kept connection cost about 1.5 MiB a session; nine more must not add up to half that.
  EXPECT_LT(resident_kib(), rss_after_first + 1024) << "resident size grew with the sessions";
#else
  (void)rss_after_first;
#endif
}

}  // namespace
}  // namespace ostreld
