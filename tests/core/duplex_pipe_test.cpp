/*
 * Tests the in-process pipe from make_duplex_pipe, whose two DuplexStream ends carry bytes each
 * way. The tests check ordering, shutdown as end of file, a writer blocked by a full buffer, close
 * seen by the peer, cancellation that takes no bytes, and a close racing a read on another thread.
 * Most bodies are coroutines driven by the testing run helper.
 */
#include "ostreld/core/duplex_pipe.hpp"

#include <gtest/gtest.h>

#include "ostreld/testing/co_run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostreld::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;

// Coroutine bodies run on OSTRELD_TEST_THREADS threads (8 under ThreadSanitizer), bounded in time.
using ostreld::testing::run;

// Byte i is i * 7 + i / 251 cut to a char; for example, i = 1 gives 7 and i = 251 gives 1758,
// whose low byte is 222.
std::string numbered(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST(DuplexPipe, CarriesBytesInOrderBothWays) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = make_duplex_pipe(ex);
    const auto data = numbered(300000);  // several buffers' worth
    auto writer = spawn(ex, [](DuplexStream& s, const std::string& d) -> awaitable<void> {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(d), asio::as_tuple(use_awaitable));
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, d.size());
      // shutdown_send is what ends the reader's loop below with eof once every byte has arrived.
      s.shutdown_send();
    }(a, data));
    std::string got;
    std::array<char, 1000> buf{};
    for (;;) {
      auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      // Bytes come before the error check, so a read that returns data together with an error
      // loses nothing.
      got.append(buf.data(), n);
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof);
        break;
      }
    }
    EXPECT_EQ(got, data);
    (void)co_await writer.join();
    auto [ec, n] =
        co_await asio::async_write(b, asio::buffer("back", 4), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
    std::array<char, 4> back{};
    auto [rec, rn] =
        co_await asio::async_read(a, asio::buffer(back), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(rec);
    EXPECT_EQ(std::string(back.data(), 4), "back");
  });
}

TEST(DuplexPipe, AWriterWaitsWhileTheBufferIsFull) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = make_duplex_pipe(ex);
    const auto data = numbered(65536);
    // All 65536 bytes are accepted with no reader running, so the pipe holds at least that much.
    auto [ec, n] = co_await asio::async_write(a, asio::buffer(data), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 65536u);
    // Full: one more byte must wait for the reader.
    asio::steady_timer t(ex, 50ms);
    auto r = co_await (a.async_write_some(asio::buffer("x", 1), asio::as_tuple(use_awaitable)) ||
                       t.async_wait(asio::as_tuple(use_awaitable)));
    // Index 1 means the timer won: the one extra byte could not be written.
    EXPECT_EQ(r.index(), 1u);
    auto more = spawn(ex, [](DuplexStream& s) -> awaitable<std::size_t> {
      auto [ec, n] =
          co_await s.async_write_some(asio::buffer("y", 1), asio::as_tuple(use_awaitable));
      co_return ec ? 0 : n;
    }(a));
    std::string got(65537, '\0');
    auto [rec, rn] = co_await asio::async_read(b, asio::buffer(got), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(rec);
    EXPECT_EQ(got.substr(0, 65536), data);
    // The racing "x" write was cancelled without taking buffer space, so the byte after the first
    // 65536 is the later "y".
    EXPECT_EQ(got[65536], 'y');
    EXPECT_EQ((co_await more.join()).value_or(0), 1u);
  });
}

TEST(DuplexPipe, ClosingEndsThePeersReadsAndWrites) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = make_duplex_pipe(ex);
    auto [ec, n] =
        co_await asio::async_write(a, asio::buffer("tail", 4), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
    a.close();
    std::array<char, 8> buf{};
    auto [r1, n1] = co_await b.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(r1);
    EXPECT_EQ(std::string(buf.data(), n1), "tail");  // what was written before stays readable
    auto [r2, n2] = co_await b.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    EXPECT_EQ(r2, asio::error::eof);
    // Once the peer is closed, writes fail with broken_pipe while bytes written earlier stay
    // readable.
    auto [w, wn] = co_await b.async_write_some(asio::buffer("x", 1), asio::as_tuple(use_awaitable));
    EXPECT_EQ(w, asio::error::broken_pipe);
  });
}

TEST(DuplexPipe, APendingReadCanBeCancelled) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = make_duplex_pipe(ex);
    std::array<char, 8> buf{};
    asio::steady_timer t(ex, 10ms);
    auto r = co_await (b.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable)) ||
                       t.async_wait(asio::as_tuple(use_awaitable)));
    // The timer finished first, so the read was cancelled.
    EXPECT_EQ(r.index(), 1u);
    // The cancelled read took nothing: the next one gets the bytes.
    auto [ec, n] =
        co_await asio::async_write(a, asio::buffer("ab", 2), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
    auto [rec, rn] = co_await b.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(rec);
    EXPECT_EQ(std::string(buf.data(), rn), "ab");
  });
}

TEST(DuplexPipe, CloseMayRaceWithAReadOnAnotherThread) {
  // The Mux driver reads an endpoint on its strand while its owner closes it from another task;
  // under ThreadSanitizer a close that detached the endpoint unlocked raced with that read.
  asio::io_context io;
  // The work guard keeps io.run() from returning on the four workers while no handler is pending;
  // it is reset before the join.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&io] { io.run(); });
  for (int round = 0; round < 200; ++round) {
    auto [a, b] = make_duplex_pipe(io.get_executor());
    std::array<char, 8> buf{};
    std::promise<boost::system::error_code> read;
    auto reading = read.get_future();
    // The read starts on a new strand on some worker thread, so it may begin before or after the
    // close below.
    asio::post(asio::make_strand(io), [&] {
      a.async_read_some(asio::buffer(buf),
                        [&](boost::system::error_code ec, std::size_t) { read.set_value(ec); });
    });
    a.close();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    auto ec = reading.get();
    // Pending when closed, or started after the close.
    EXPECT_TRUE(ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) << ec;
    EXPECT_FALSE(a.is_open());
    std::promise<boost::system::error_code> peer;
    auto peer_read = peer.get_future();
    b.async_read_some(asio::buffer(buf),
                      [&](boost::system::error_code e, std::size_t) { peer.set_value(e); });
    ASSERT_EQ(peer_read.wait_for(10s), std::future_status::ready);
    // Closing a either way must show up at b as end of file.
    EXPECT_EQ(peer_read.get(), asio::error::eof);
  }
  guard.reset();
  for (auto& t : workers)
    t.join();
}

}  // namespace
}  // namespace ostreld::core
