// Our engine against an independent implementation: the Go peer built from hashicorp/yamux, over
// loopback TCP, in both roles.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.hpp"
#include "ostreld/core/async.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/stream_helpers.hpp"
#include "ostreld/yamux/connection.hpp"

extern char** environ;

namespace ostreld::yamux {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::ostreld::testing::echo;
using ::ostreld::testing::read_all;
using ::ostreld::testing::send_and_close;
using ::ostreld::testing::SharedStream;

// The same bytes the peer's `pattern` makes.
std::string pattern(int seed, std::size_t n) {
  std::string b(n, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return b;
}

// The Go peer as a child process with its standard output on a pipe.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<std::string> all{OSTRELD_YAMUXPEER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
      close(out_);
  }
  bool started() const { return pid_ > 0; }

  // The next line of output, without its newline; nullopt at its end or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string l = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return l;
      }
      if (!fill(deadline))
        return std::nullopt;
    }
  }

  // Everything up to the end of its output, and its exit status.
  std::pair<std::string, int> finish(std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    int status = -1;
    if (std::chrono::steady_clock::now() < deadline && pid_ > 0) {
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return {std::exchange(buffered_, {}), status};
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    char buf[4096];
    auto n = read(out_, buf, sizeof buf);
    if (n <= 0)
      return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

using Body = std::function<awaitable<void>(std::shared_ptr<Endpoint>)>;

struct Role {
  const char* name;
  MuxMode ours;
};
const Role roles[] = {{"we are client", MuxMode::Client}, {"we are server", MuxMode::Server}};

// Runs `body` with our engine in `role` against the peer playing `peer_args`; the peer must report
// "ok" and exit 0. With `we_close` our side ends the connection after `body` (the echoing peer
// runs until then); otherwise the peer ends it once its side is done.
void interop(MuxMode role, std::vector<std::string> peer_args, Body body, bool we_close = false) {
  // OSTRELD_TEST_LOG=yamux=debug shows the engine's own account of a failing run.
  if (const char* filter = std::getenv("OSTRELD_TEST_LOG")) {
    core::install_log_sink(core::LogFilter::from_env_value(filter), false, 2);
  }
  asio::io_context io;

  peer_args.push_back(role == MuxMode::Client ? "-role=server" : "-role=client");
  // The test's own uses of the socket (the shutdown below) run on the strand the connection's
  // strand sits on, so they never overlap the engine's.
  auto strand = asio::make_strand(io);
  auto socket = std::make_shared<tcp::socket>(strand);
  std::optional<Peer> peer;
  if (role == MuxMode::Client) {
    peer.emplace(peer_args);
    ASSERT_TRUE(peer->started());
    auto addr = peer->line();
    ASSERT_TRUE(addr && addr->starts_with("addr ")) << addr.value_or("<nothing>");
    auto hostport = addr->substr(5);
    auto colon = hostport.rfind(':');
    boost::system::error_code ec;
    socket->connect(
        tcp::endpoint(asio::ip::make_address(hostport.substr(0, colon)),
                      static_cast<unsigned short>(std::stoi(hostport.substr(colon + 1)))),
        ec);
    ASSERT_FALSE(ec) << ec.message();
  } else {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer_args.push_back("-connect=127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    peer.emplace(peer_args);
    ASSERT_TRUE(peer->started());
    boost::system::error_code ec;
    acceptor.accept(*socket, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  socket->set_option(tcp::no_delay(true));

  auto run = [&]() -> awaitable<void> {
    auto mux = std::make_shared<Endpoint>(SharedStream<tcp::socket>{socket}, role);
    co_await body(mux);
    if (we_close) {
      boost::system::error_code ec;
      socket->shutdown(tcp::socket::shutdown_send, ec);
    }
    // Wait for the engine to see the end of the connection.
    auto r = co_await mux->accept_inbound();
    while (r)
      r = co_await mux->accept_inbound();
  };
  // Two threads at least: the driver and the streams meet on strands, as in the daemon.
  // After a time-out (a test failure there) the closed socket lets the peer end.
  if (!testing::run_task(io, std::max(2u, testing::test_threads()), strand, run(), 180s)) {
    boost::system::error_code ec;
    socket->close(ec);
  }
  auto [out, status] = peer->finish();
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

// Opens `count` streams at once, sends each `size` bytes of its pattern and checks the echo.
awaitable<void> echo_streams(std::shared_ptr<Endpoint> mux, int count, std::size_t size) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<core::Task<bool>> tasks;
  for (int i = 0; i < count; ++i) {
    auto s = co_await mux->open_stream();
    OSTRELD_CO_ASSERT(s.has_value());
    tasks.push_back(core::spawn(ex, [](Stream s, int seed, std::size_t n) -> awaitable<bool> {
      auto data = pattern(seed, n);
      auto ex = co_await asio::this_coro::executor;
      auto writer = core::spawn(ex, send_and_close(s, data));
      auto back = co_await read_all(s, 64 * 1024);
      (void)co_await writer.join();
      co_return back == data;
    }(std::move(*s), i, size)));
  }
  int good = 0;
  for (auto& t : tasks) {
    auto r = co_await t.join();
    if (r && *r)
      ++good;
  }
  EXPECT_EQ(good, count);
}

TEST(Interop, SixteenMebibytesEchoedOnOneStream) {
  for (const auto& r : roles) {
    SCOPED_TRACE(r.name);
    interop(
        r.ours, {"-scenario=echo"},
        [](std::shared_ptr<Endpoint> mux) { return echo_streams(mux, 1, 16u << 20); }, true);
  }
}

TEST(Interop, OneMebibyteOnEachOfAHundredConcurrentStreams) {
  for (const auto& r : roles) {
    SCOPED_TRACE(r.name);
    interop(
        r.ours, {"-scenario=echo"},
        [](std::shared_ptr<Endpoint> mux) { return echo_streams(mux, 100, 1u << 20); }, true);
  }
}

// The peer opens the streams; we echo each.
TEST(Interop, StreamsOpenedByThePeer) {
  for (const auto& r : roles) {
    SCOPED_TRACE(r.name);
    interop(r.ours, {"-scenario=open", "-streams=20", "-size=300000"},
            [](std::shared_ptr<Endpoint> mux) -> awaitable<void> {
              auto ex = co_await asio::this_coro::executor;
              std::vector<core::Task<void>> tasks;
              for (int i = 0; i < 20; ++i) {
                auto s = co_await mux->accept_inbound();
                OSTRELD_CO_ASSERT(s.has_value());
                tasks.push_back(core::spawn(ex, echo(std::move(*s), 32 * 1024)));
              }
              for (auto& t : tasks)
                (void)co_await t.join();
            });
  }
}

TEST(Interop, HalfCloseEachWayLeavesTheOtherDirectionOpen) {
  for (const auto& r : roles) {
    SCOPED_TRACE(r.name);
    interop(r.ours, {"-scenario=halfclose"}, [](std::shared_ptr<Endpoint> mux) -> awaitable<void> {
      // Ours: we send and close, the peer answers after our FIN.
      auto s = co_await mux->open_stream();
      OSTRELD_CO_ASSERT(s.has_value());
      co_await send_and_close(*s, pattern(1, 123457));
      EXPECT_EQ(co_await read_all(*s, 64 * 1024), "got 123457");
      // Theirs: the peer sends and closes, we answer after its FIN.
      auto t = co_await mux->accept_inbound();
      OSTRELD_CO_ASSERT(t.has_value());
      auto got = co_await read_all(*t, 64 * 1024);
      EXPECT_EQ(got, pattern(2, 100000));
      co_await send_and_close(*t, "got " + std::to_string(got.size()));
    });
  }
}

TEST(Interop, ResetReachesThePeer) {
  for (const auto& r : roles) {
    SCOPED_TRACE(r.name);
    interop(r.ours, {"-scenario=rst"}, [](std::shared_ptr<Endpoint> mux) -> awaitable<void> {
      auto s = co_await mux->open_stream();
      OSTRELD_CO_ASSERT(s.has_value());
      auto [ec, n] =
          co_await asio::async_write(*s, asio::buffer("hello", 5), asio::as_tuple(use_awaitable));
      EXPECT_FALSE(ec);
      std::array<char, 5> ready{};
      auto [rec0, rn0] =
          co_await asio::async_read(*s, asio::buffer(ready), asio::as_tuple(use_awaitable));
      EXPECT_FALSE(rec0);
      EXPECT_EQ(std::string(ready.data(), 5), "ready");
      s->reset();
      auto [fec2] = co_await s->async_flush(asio::as_tuple(use_awaitable));
      EXPECT_FALSE(fec2);
      std::array<char, 4> buf{};
      auto [rec, rn] =
          co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      EXPECT_EQ(rec, asio::error::connection_reset);
    });
  }
}

TEST(Interop, SlowReaderForcesWindowUpdates) {
  for (const auto& r : roles) {
    SCOPED_TRACE(r.name);
    interop(r.ours, {"-scenario=slowread", "-size=3000000"},
            [](std::shared_ptr<Endpoint> mux) -> awaitable<void> {
              auto s = co_await mux->open_stream();
              OSTRELD_CO_ASSERT(s.has_value());
              // Ten windows' worth: the writes can only finish through window updates.
              co_await send_and_close(*s, pattern(3, 3000000));
              EXPECT_EQ(co_await read_all(*s, 64 * 1024), "ok");
            });
  }
}

// The peer sends frames as large as all the credit it holds (our own sender splits at 16 KiB)
// and our reads end inside them: credit given while a frame is only partly here must leave room
// for its rest, or the peer's next frame would pass the receive window.
TEST(Interop, WindowSizedFramesIntoReadsThatEndInsideThem) {
  static constexpr std::size_t size = 8u << 20;
  for (const auto& r : roles) {
    SCOPED_TRACE(r.name);
    interop(r.ours, {"-scenario=bench-send", "-size=" + std::to_string(size)},
            [](std::shared_ptr<Endpoint> mux) -> awaitable<void> {
              auto s = co_await mux->accept_inbound();
              OSTRELD_CO_ASSERT(s.has_value());
              std::vector<char> buf(100000);
              std::size_t total = 0;
              std::size_t nonzero = 0;
              for (;;) {
                auto [ec, n] =
                    co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
                total += n;
                nonzero += static_cast<std::size_t>(
                    std::count_if(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n),
                                  [](char c) { return c != 0; }));
                if (ec) {
                  EXPECT_EQ(ec, asio::error::eof) << ec.message();
                  break;
                }
              }
              EXPECT_EQ(total, size);
              EXPECT_EQ(nonzero, 0u) << "the peer sends zeros";
              // The peer waits for our end of the stream before it reports.
              co_await s->async_shutdown(asio::as_tuple(use_awaitable));
            });
  }
}

TEST(Interop, ThePeersPingsAreAnswered) {
  for (const auto& r : roles) {
    SCOPED_TRACE(r.name);
    // The peer pings three times, then closes: we only keep the connection going until then.
    interop(r.ours, {"-scenario=ping"},
            [](std::shared_ptr<Endpoint>) -> awaitable<void> { co_return; });
  }
}

}  // namespace
}  // namespace ostreld::yamux
