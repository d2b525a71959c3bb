// Two multiplexers over loopback TCP on an io_context run by many worker threads (8, or
// OSTRELD_TEST_THREADS when that is more): every stream's bytes arrive whole and in order while
// opens, reads, writes and releases come from all threads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ostreld/testing/co_run.hpp"
#include "ostreld/tunnel/mux.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// Eight at least, more when the run asks for more.
unsigned worker_threads() {
  return std::max(8u, ostreld::testing::test_threads());
}

// Byte `i` of stream `s`: differs between streams and offsets so swaps and losses show.
std::uint8_t pattern(std::uint32_t s, std::size_t i) {
  return static_cast<std::uint8_t>((i * 131u + s * 7u + (i >> 12)) & 0xff);
}

// Counts finished streams; the test thread waits on it with a deadline.
struct Outcome {
  std::mutex m;
  std::condition_variable cv;
  int streams_ok = 0;
  int failures = 0;

  void fail() { add(failures); }
  void ok() { add(streams_ok); }
  bool wait_for(int total, std::chrono::seconds limit) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return streams_ok + failures >= total; });
  }

 private:
  void add(int& n) {
    {
      std::lock_guard l(m);
      ++n;
    }
    cv.notify_all();
  }
};

// Server side: echoes each accepted stream back until its end, then half-closes.
awaitable<void> echo(MuxStream s, Outcome& out) {
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tok);
      if (wec) {
        out.fail();
        co_return;
      }
    }
    if (ec == asio::error::eof)
      break;
    if (ec) {
      out.fail();
      co_return;
    }
  }
  co_await s.async_shutdown(tok);
}

awaitable<void> serve(std::shared_ptr<Mux> mux, Outcome& out, int count) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    auto s = co_await mux->accept_inbound();
    if (!s) {
      out.fail();
      co_return;
    }
    asio::co_spawn(ex, echo(std::move(*s), out), asio::detached);
  }
}

// Client side: writes `size` patterned bytes while reading the echo back, and checks each byte.
awaitable<void> exchange(std::shared_ptr<Mux> mux, std::uint32_t id, std::size_t size,
                         Outcome& out) {
  auto opened = co_await mux->open_stream();
  if (!opened) {
    out.fail();
    co_return;
  }
  auto s = std::make_shared<MuxStream>(std::move(*opened));
  auto ex = co_await asio::this_coro::executor;
  auto writer = [](std::shared_ptr<MuxStream> s, std::uint32_t id, std::size_t size,
                   Outcome& out) -> awaitable<void> {
    std::vector<std::uint8_t> chunk;
    for (std::size_t off = 0; off < size;) {
      std::size_t n = std::min<std::size_t>(size - off, 1000 + (off % 7000));
      chunk.resize(n);
      for (std::size_t i = 0; i < n; ++i)
        chunk[i] = pattern(id, off + i);
      auto [ec, w] = co_await asio::async_write(*s, asio::buffer(chunk), tok);
      if (ec) {
        out.fail();
        co_return;
      }
      off += n;
    }
    co_await s->async_shutdown(tok);
  };
  asio::co_spawn(ex, writer(s, id, size, out), asio::detached);

  std::vector<std::uint8_t> buf(9000);
  std::size_t got = 0;
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), tok);
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] != pattern(id, got + i)) {
        ADD_FAILURE() << "stream " << id << " byte " << got + i << " differs";
        out.fail();
        co_return;
      }
    }
    got += n;
    if (ec == asio::error::eof)
      break;
    if (ec) {
      ADD_FAILURE() << "stream " << id << " read: " << ec.message();
      out.fail();
      co_return;
    }
  }
  if (got != size) {
    ADD_FAILURE() << "stream " << id << " got " << got << " of " << size;
    out.fail();
    co_return;
  }
  out.ok();
}

TEST(MuxStress, ManyStreamsOverTcpWithManyWorkerThreads) {
  constexpr int streams = 32;
  constexpr std::size_t size = 512 * 1024;
  asio::io_context io;
  Outcome out;

  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket server_sock(io), client_sock(io);
  client_sock.connect(acceptor.local_endpoint());
  acceptor.accept(server_sock);
  client_sock.set_option(tcp::no_delay(true));
  server_sock.set_option(tcp::no_delay(true));

  // Each Mux must be made where its transport's executor runs; both sides sit on `io`.
  std::promise<std::pair<std::shared_ptr<Mux>, std::shared_ptr<Mux>>> made;
  asio::post(io, [&] {
    auto server = std::make_shared<Mux>(std::move(server_sock), MuxMode::Server);
    auto client = std::make_shared<Mux>(std::move(client_sock), MuxMode::Client);
    made.set_value({server, client});
  });
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < worker_threads(); ++i)
    threads.emplace_back([&] { io.run(); });

  auto [server, client] = made.get_future().get();
  asio::co_spawn(io, serve(server, out, streams), asio::detached);
  for (int i = 0; i < streams; ++i)
    asio::co_spawn(io, exchange(client, static_cast<std::uint32_t>(i), size + i * 97, out),
                   asio::detached);

  EXPECT_TRUE(out.wait_for(streams, 60s)) << "timed out";
  {
    std::lock_guard l(out.m);
    EXPECT_EQ(out.failures, 0);
    EXPECT_EQ(out.streams_ok, streams);
  }

  work.reset();
  server.reset();
  client.reset();
  io.stop();
  for (auto& t : threads)
    t.join();
}

}  // namespace
}  // namespace ostreld::tunnel

namespace ostreld::tunnel {
namespace {

// Window-sized writes into a slow consumer with reads that end inside frames: credit given
// while a frame is only partly placed must not let the sender pass the receive window (the
// receiver aborts on that), and every byte arrives.
TEST(MuxStress, LargeFramesIntoLargeReadsStayInsideTheWindow) {
  constexpr std::size_t total = 8u << 20;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  auto sender = std::make_shared<Mux>(std::move(a), MuxMode::Server);
  auto receiver = std::make_shared<Mux>(std::move(b), MuxMode::Client);

  std::optional<std::size_t> got;
  bool sender_done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto s = co_await sender->open_stream();
        if (!s)
          co_return;
        std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
        for (std::size_t sent = 0; sent < total; sent += chunk.size())
          if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(chunk), tok); ec)
            co_return;
        co_await s->async_shutdown(tok);
        std::array<std::uint8_t, 16> rest{};
        co_await s->async_read_some(asio::buffer(rest), tok);
        sender_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto s = co_await receiver->accept_inbound();
        if (!s)
          co_return;
        std::vector<std::uint8_t> buf(100 * 1000);
        std::size_t n = 0;
        for (;;) {
          auto [ec, k] = co_await s->async_read_some(asio::buffer(buf), tok);
          n += k;
          if (ec)
            break;
          // A slow consumer, so frames arrive while earlier bytes are still buffered.
          asio::steady_timer pace(co_await asio::this_coro::executor, 1ms);
          co_await pace.async_wait(tok);
        }
        got = n;
        co_await s->async_shutdown(tok);
      },
      asio::detached);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(got && sender_done) && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(50ms);
  ASSERT_TRUE(got.has_value()) << "timed out";
  EXPECT_EQ(*got, total);
  sender.reset();
  receiver.reset();
  io.stop();
}

}  // namespace
}  // namespace ostreld::tunnel
