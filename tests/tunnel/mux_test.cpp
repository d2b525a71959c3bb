/*
 * Tests the Yamux multiplexer `Mux`. They cover stream ids by role, half-close and flow control,
 * aborted accepts and opens, the limits on pending and total streams, back-pressure from
 * unaccepted inbound streams, the order in which acceptors are served, dropping the handle, and
 * many streams echoing across threads. Some tests pair two `Mux` objects through `MuxPair`. Others
 * put one `Mux` on a duplex pipe whose other end is a `RawPeer`, which reads and writes raw frames
 * so each header the `Mux` emits can be compared exactly. Each body is a coroutine handed to `run`
 * or `run_threaded`.
 */
#include "ostreld/tunnel/mux.hpp"
#include "ostreld/testing/co_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostreld/core/async.hpp"
#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/testing/mux_pair.hpp"
#include "ostreld/testing/stream_helpers.hpp"
#include "ostreld/yamux/frame.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using yamux::FrameType;
using yamux::Header;
namespace flags = yamux::flags;

using Frame = ::ostreld::testing::RawFrame;
using ::ostreld::testing::hdr;
using ::ostreld::testing::MuxPair;
using ::ostreld::testing::RawPeer;
using ::ostreld::testing::read_all;
using ::ostreld::testing::run;
using ::ostreld::testing::send_and_close;
using ::ostreld::testing::write_all;

// On four threads at least (more when the run asks for more), as the daemon runs: streams and
// their connection meet on strands.
template <class Body>
void run_threaded(Body body, std::chrono::milliseconds limit = 60s) {
  ::ostreld::testing::run_on_threads(std::max(4u, ::ostreld::testing::test_threads()),
                                     std::move(body), limit);
}

// Success maps to "a stream", so an open or accept that unexpectedly succeeds shows as a plain
// text mismatch against the expected error.
std::string err_text(const std::expected<MuxStream, TunnelError>& r) {
  return r ? std::string("a stream") : r.error().to_string();
}

// Clients number their streams from 1 and servers from 2, and each further open steps by 2, so the
// two sides never pick the same id.
TEST(Mux, FirstOutboundStreamIdDependsOnTheRole) {
  struct Case {
    MuxMode mode;
    std::uint32_t id;
  };
  // Each role runs on its own fresh pipe and `Mux`, so both cases start from an empty id counter.
  for (Case c : {Case{MuxMode::Client, 1}, Case{MuxMode::Server, 2}}) {
    run([c](asio::any_io_executor ex) -> awaitable<void> {
      auto [a, b] = core::make_duplex_pipe(ex);
      RawPeer peer{std::move(b)};
      Mux mux(std::move(a), c.mode);
      auto s = co_await mux.open_stream();
      OSTRELD_CO_ASSERT(s.has_value());
      EXPECT_EQ(s->id(), c.id);
      auto f = co_await peer.read();
      OSTRELD_CO_ASSERT(f.has_value());
      // Opening sends a WindowUpdate with SYN and a delta of 0 as the stream's first frame, before
      // any data is written.
      EXPECT_EQ(f->h, hdr(FrameType::WindowUpdate, flags::SYN, c.id, 0));
      auto s2 = co_await mux.open_stream();
      OSTRELD_CO_ASSERT(s2.has_value());
      // The second open steps by two: 1 then 3 for a client, 2 then 4 for a server.
      EXPECT_EQ(s2->id(), c.id + 2);
    });
  }
}

TEST(Mux, EchoWithHalfCloseEachWay) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    MuxPair pair(ex);
    auto client = pair.client;
    auto server = pair.server;
    auto s = co_await client->open_stream();
    OSTRELD_CO_ASSERT(s.has_value());
    auto t = co_await server->accept_inbound();
    OSTRELD_CO_ASSERT(t.has_value());
    EXPECT_EQ(t->id(), 1u);
    // More than one window, so the sender must wait for window updates.
    std::string big(300000, 'q');
    // Each byte follows the alphabet by its index, so lost or reordered bytes change the content;
    // for example, index 27 holds 'b'.
    for (std::size_t i = 0; i < big.size(); ++i)
      big[i] = static_cast<char>('a' + i % 26);
    // The send is spawned so the read below runs meanwhile; awaited inline, it would stall once
    // the window is used up, because no reader would be consuming data.
    auto writer = core::spawn(ex, send_and_close(*s, big));
    EXPECT_EQ(co_await read_all(*t), big);
    // The join has a value only when the task ran to its end rather than being aborted.
    OSTRELD_CO_ASSERT((co_await writer.join()).has_value());
    // Our direction is closed; the other one still carries data.
    co_await send_and_close(*t, "pong");
    EXPECT_EQ(co_await read_all(*s), "pong");
    auto [ec3, n3] =
        co_await asio::async_write(*s, asio::buffer("x", 1), asio::as_tuple(use_awaitable));
    // Once our side has shut down, a further write fails with `shut_down` rather than sending
    // anything.
    EXPECT_EQ(ec3, asio::error::shut_down);
    co_await pair.close_and_wait();
  });
}

// Aborting a waiting acceptor must neither end the connection nor consume a later inbound stream.
TEST(Mux, AnAbortedAcceptReportsTheCancellationAndTheConnectionGoesOn) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    MuxPair pair(ex);
    // An acceptor aborted while the connection is open (a session's teardown): its wait reports
    // the cancellation, not a closed connection.
    auto waiting = core::spawn(ex, pair.client->accept_inbound());
    // One post lets the spawned accept start and begin waiting, so the abort hits a pending wait
    // rather than a task that never ran.
    co_await asio::post(ex, use_awaitable);
    waiting.abort();
    auto joined = co_await waiting.join();
    OSTRELD_CO_ASSERT(joined.has_value());
    EXPECT_EQ(err_text(*joined), "io error: Operation canceled (os error 125)");
    // The driver is still running, so this acceptor's error did not come from the connection
    // ending.
    EXPECT_FALSE(pair.client->driver_finished());
    // The next accept takes the next stream the peer opens.
    auto opened = co_await pair.server->open_stream();
    OSTRELD_CO_ASSERT(opened.has_value());
    co_await send_and_close(*opened, "after");
    auto next = co_await pair.client->accept_inbound();
    OSTRELD_CO_ASSERT(next.has_value());
    EXPECT_EQ(co_await read_all(*next), "after");
    co_await pair.close_and_wait();
  });
}

// The peer's end is closed before any call, so the driver sees end of input at once.
TEST(Mux, OpenAfterThePeerClosedFailsWithDriverGone) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    Mux mux(std::move(a), MuxMode::Client);
    b.close();
    auto in = co_await mux.accept_inbound();
    // An accept gets the connection-closed error, while the open after it finds the driver already
    // ended and gets `driver gone`.
    EXPECT_EQ(err_text(in), "mux error: connection closed before inbound stream");
    auto out = co_await mux.open_stream();
    EXPECT_EQ(err_text(out), "mux error: mux driver gone");
    // The driver's queues close as it leaves; on another thread its task may be marked finished
    // a moment later.
    asio::steady_timer tick(ex);
    // Checks at most 5000 times with 1 ms between checks, so the test waits about five seconds at
    // most.
    for (int i = 0; i < 5000 && !mux.driver_finished(); ++i) {
      tick.expires_after(1ms);
      // `as_tuple` keeps a timer error from throwing; the loop only needs the delay.
      co_await tick.async_wait(asio::as_tuple(use_awaitable));
    }
    EXPECT_TRUE(mux.driver_finished());
  });
}

TEST(Mux, RequestsStillQueuedWhenTheConnectionEndsAreDropped) {
  // On one thread the requests are queued before the driver sees the end of the connection; on
  // more, the driver may end first and every request then finds it gone.
  ostreld::testing::run_on_one_thread([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    // Held in a `shared_ptr` so that each spawned open keeps the `Mux` alive until it completes.
    auto mux = std::make_shared<Mux>(std::move(a), MuxMode::Client);
    b.close();
    std::vector<core::Task<std::expected<MuxStream, TunnelError>>> tasks;
    for (int i = 0; i < 4; ++i) {
      // All four opens are spawned before any of them runs, so on one thread they reach the
      // driver's queue together.
      tasks.push_back(core::spawn(
          ex, [](std::shared_ptr<Mux> m) -> awaitable<std::expected<MuxStream, TunnelError>> {
            co_return co_await m->open_stream();
          }(mux)));
    }
    int dropped = 0;
    for (auto& t : tasks) {
      auto r = co_await t.join();
      OSTRELD_CO_ASSERT(r.has_value());
      OSTRELD_CO_ASSERT(!r->has_value());
      auto text = r->error().to_string();
      // Which error each open gets depends on when the driver handled the end of input, so all
      // three texts are accepted.
      EXPECT_TRUE(text == "mux error: mux driver dropped open request" ||
                  text == "mux error: connection is closed" || text == "mux error: mux driver gone")
          << text;
      if (text == "mux error: mux driver dropped open request")
        ++dropped;
    }
    // At least one open must see its queued request dropped, which shows that queued requests are
    // failed rather than left waiting.
    EXPECT_GE(dropped, 1);
  });
}

TEST(Mux, OutboundStreamsAwaitingAcknowledgementAreLimitedTo256) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    Mux mux(std::move(a), MuxMode::Client);
    std::vector<MuxStream> streams;
    // The peer sends no ACK, so all 256 streams stay pending: ids 1, 3, …, 511.
    for (int i = 0; i < 256; ++i) {
      auto s = co_await mux.open_stream();
      OSTRELD_CO_ASSERT(s.has_value());
      streams.push_back(std::move(*s));
    }
    auto refused = co_await mux.open_stream();
    // The 257th open is refused with a retryable error, and the connection stays up.
    EXPECT_EQ(err_text(refused), "mux error: outbound stream limit reached; retry");
    // The connection goes on: data still flows on an unacknowledged stream.
    co_await write_all(streams[0], "abc");
    auto data = co_await peer.read_until(
        [](const Frame& f) { return f.h.frame_type() == FrameType::Data; });
    OSTRELD_CO_ASSERT(data.has_value());
    EXPECT_EQ(data->h.stream_id, 1u);
    EXPECT_EQ(data->payload, "abc");
    // One acknowledgement frees one slot.
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::ACK, 1, 0));
    // The barrier is awaited so that the open below runs after the peer's ACK has gone through the
    // connection.
    OSTRELD_CO_ASSERT(co_await peer.barrier(7));
    auto next = co_await mux.open_stream();
    OSTRELD_CO_ASSERT(next.has_value());
    // 513 follows 511, so the refused open did not use up an id; had it taken 513, this would be
    // 515.
    EXPECT_EQ(next->id(), 513u);
    // The new stream is pending again, bringing the count back to 256, so the next open is
    // refused.
    EXPECT_EQ(err_text(co_await mux.open_stream()),
              "mux error: outbound stream limit reached; retry");
  });
}

TEST(Mux, OpeningAt512StreamsFailsAndClosesTheConnection) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    Mux mux(std::move(a), MuxMode::Client);
    std::vector<MuxStream> streams;
    // The peer opens 12 streams itself: both directions count.
    for (std::uint32_t id = 2; id <= 24; id += 2) {
      co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, id, 0));
    }
    for (int i = 0; i < 12; ++i) {
      auto s = co_await mux.accept_inbound();
      OSTRELD_CO_ASSERT(s.has_value());
      streams.push_back(std::move(*s));
    }
    // Two batches of 250 add 500 outbound streams. Each one is ACKed at once, so the pending limit
    // of 256 is never reached, and the total comes to 12 + 500 = 512.
    for (int batch = 0; batch < 2; ++batch) {
      for (int i = 0; i < 250; ++i) {
        auto s = co_await mux.open_stream();
        OSTRELD_CO_ASSERT(s.has_value());
        co_await peer.send(hdr(FrameType::WindowUpdate, flags::ACK, s->id(), 0));
        streams.push_back(std::move(*s));
      }
      // Each batch ends with a barrier carrying its own value (100, then 101), so every ACK is
      // handled before the next batch or the final open.
      OSTRELD_CO_ASSERT(co_await peer.barrier(100 + batch));
    }
    OSTRELD_CO_ASSERT(streams.size() == 512);
    auto refused = co_await mux.open_stream();
    // At 512 streams an open fails with a different error from the pending limit, and this one
    // ends the connection.
    EXPECT_EQ(err_text(refused), "mux error: maximum number of streams reached");
    auto goaway = co_await peer.read_until(
        [](const Frame& f) { return f.h.frame_type() == FrameType::GoAway; });
    OSTRELD_CO_ASSERT(goaway.has_value());
    // The GoAway header's length field, which carries Yamux's GoAway code, is 0.
    EXPECT_EQ(goaway->h.length, 0u);
    // After the GoAway the transport ends, and the later accept and open fail as they do when the
    // peer closes.
    EXPECT_FALSE((co_await peer.read()).has_value());  // then the transport ends
    EXPECT_EQ(err_text(co_await mux.accept_inbound()),
              "mux error: connection closed before inbound stream");
    EXPECT_EQ(err_text(co_await mux.open_stream()), "mux error: mux driver gone");
  });
}

TEST(Mux, UnacceptedInboundStreamsStopTheWholeConnection) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    Mux mux(std::move(a), MuxMode::Client);
    auto control = co_await mux.open_stream();
    OSTRELD_CO_ASSERT(control.has_value());
    // ACKing the control stream keeps the pending limit out of this test.
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::ACK, 1, 0));
    // 40 SYNs (ids 2 to 80) are more than the 33 streams the inbound queue and the driver can
    // hold, so the driver blocks on the 34th.
    for (std::uint32_t i = 0; i < 40; ++i) {
      co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2 + 2 * i, 0));
    }
    // This data frame is queued behind the blocked SYNs, so it cannot reach the control stream
    // while the driver waits.
    co_await peer.send(hdr(FrameType::Data, 0, 1, 4), "ping");
    // A Ping with SYN carries the value 99 in its length field; the answer checked below carries
    // the same value.
    co_await peer.send(hdr(FrameType::Ping, flags::SYN, 0, 99));

    // Frozen: neither the control stream's data nor the ping answer moves.
    std::array<char, 16> buf{};
    asio::steady_timer t(ex, 200ms);
    // The read races a 200 ms timer; result index 1 means the timer won and no data arrived.
    auto r = co_await (control->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable)) ||
                       t.async_wait(asio::as_tuple(use_awaitable)));
    EXPECT_EQ(r.index(), 1u) << "control stream delivered data while the inbound queue was full";
    auto early = co_await peer.read_until(
        [](const Frame& f) { return f.h.frame_type() == FrameType::Ping; }, 200ms);
    EXPECT_FALSE(early.has_value()) << "ping answered while the inbound queue was full";

    std::vector<MuxStream> accepted;
    for (int i = 0; i < 40; ++i) {
      auto s = co_await mux.accept_inbound();
      OSTRELD_CO_ASSERT(s.has_value());
      // Streams are accepted in the order their SYNs were sent: 2, 4, …, 80.
      EXPECT_EQ(s->id(), 2u + 2u * static_cast<std::uint32_t>(i));
      accepted.push_back(std::move(*s));
    }
    auto [ec, n] =
        co_await control->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    // Once the queue drains, the frames held back are processed, and "ping" reaches the control
    // stream.
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf.data(), n), "ping");
    auto pong = co_await peer.read_until(
        [](const Frame& f) { return f.h.frame_type() == FrameType::Ping; });
    OSTRELD_CO_ASSERT(pong.has_value());
    EXPECT_EQ(pong->h.length, 99u);
  });
}

TEST(Mux, TheInboundQueueHolds33StreamsBeforeTheConnectionStops) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    Mux mux(std::move(a), MuxMode::Client);
    // `syn(n)` opens peer stream 2n, so n = 1…33 gives ids 2 to 66 and n = 34 gives 68.
    auto syn = [](std::uint32_t n) { return hdr(FrameType::WindowUpdate, flags::SYN, 2 * n, 0); };
    // 33 streams nobody takes: the queue's 32 and the driver's one more. The connection still
    // moves: the ping after them is answered.
    for (std::uint32_t n = 1; n <= 33; ++n)
      co_await peer.send(syn(n));
    // The barrier completing shows that the connection still processes frames with 33 streams
    // waiting.
    auto moving = co_await peer.barrier(1);
    OSTRELD_CO_ASSERT(moving.has_value());
    // The 34th waits inside the connection, which then stops: its ping stays unanswered.
    co_await peer.send(syn(34));
    // The ping carries the value 2; the answer checked after the first accept must carry the same
    // value.
    co_await peer.send(hdr(FrameType::Ping, flags::SYN, 0, 2));
    auto early = co_await peer.read_until(
        [](const Frame& f) { return f.h.frame_type() == FrameType::Ping; }, 200ms);
    EXPECT_FALSE(early.has_value()) << "the connection moved with 34 streams waiting";
    // One taken makes room, and the connection goes on.
    auto first = co_await mux.accept_inbound();
    OSTRELD_CO_ASSERT(first.has_value());
    EXPECT_EQ(first->id(), 2u);
    auto pong = co_await peer.read_until(
        [](const Frame& f) { return f.h.frame_type() == FrameType::Ping; });
    OSTRELD_CO_ASSERT(pong.has_value());
    EXPECT_EQ(pong->h.length, 2u);
    // The remaining 33 streams come out in order, ids 4 to 68.
    for (std::uint32_t n = 2; n <= 34; ++n) {
      auto s = co_await mux.accept_inbound();
      OSTRELD_CO_ASSERT(s.has_value());
      EXPECT_EQ(s->id(), 2 * n);
    }
  });
}

TEST(Mux, WaitingAcceptorsAreServedInOrderOfArrival) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    MuxPair pair(ex);
    auto client = pair.client;
    auto server = pair.server;
    // Returns 0 when the accept fails; no stream has that id, since ids start at 1 or 2.
    auto accept = [](std::shared_ptr<Mux> m) -> awaitable<std::uint32_t> {
      auto s = co_await m->accept_inbound();
      co_return s ? s->id() : 0;
    };
    // Both acceptors are spawned before the client opens anything, so each is waiting when the
    // streams arrive.
    auto first = core::spawn(ex, accept(server));
    auto second = core::spawn(ex, accept(server));
    auto s1 = co_await client->open_stream();
    auto s3 = co_await client->open_stream();
    OSTRELD_CO_ASSERT(s1.has_value() && s3.has_value());
    auto r1 = co_await first.join();
    auto r2 = co_await second.join();
    OSTRELD_CO_ASSERT(r1.has_value() && r2.has_value());
    // The first acceptor gets the first stream (1), and the second gets the next (3).
    EXPECT_EQ(*r1, 1u);
    EXPECT_EQ(*r2, 3u);
    co_await pair.close_and_wait();
  });
}

TEST(Mux, DroppingTheHandleKeepsStreamsAndResetsNewOnes) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    MuxPair pair(ex);
    auto client = pair.client;
    auto server = pair.server;
    auto s = co_await client->open_stream();
    OSTRELD_CO_ASSERT(s.has_value());
    co_await write_all(*s, "a");
    auto t = co_await server->accept_inbound();
    OSTRELD_CO_ASSERT(t.has_value());
    // Both copies of the server pointer are released, so the test no longer holds the server
    // `Mux`.
    server.reset();
    pair.server.reset();

    std::array<char, 8> buf{};
    auto [ec1, n1] =
        co_await asio::async_read(*t, asio::buffer(buf, 1), asio::as_tuple(use_awaitable));
    // Streams accepted before the release still carry data both ways.
    EXPECT_FALSE(ec1);
    EXPECT_EQ(buf[0], 'a');
    co_await write_all(*t, "b");
    auto [ec2, n2] =
        co_await asio::async_read(*s, asio::buffer(buf, 1), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec2);
    EXPECT_EQ(buf[0], 'b');

    // The client's open succeeds locally, because the SYN only goes out; the reset comes back when
    // the server side refuses it.
    auto fresh = co_await client->open_stream();
    OSTRELD_CO_ASSERT(fresh.has_value());
    auto [ec3, n3] =
        co_await fresh->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    // The new stream's read ends with `connection_reset`, since the server side has no handle left
    // to accept it.
    EXPECT_EQ(ec3, asio::error::connection_reset);

    // The older stream is unaffected by the reset of the new one.
    co_await write_all(*s, "c");
    auto [ec4, n4] =
        co_await asio::async_read(*t, asio::buffer(buf, 1), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec4);
    EXPECT_EQ(buf[0], 'c');
    co_await pair.close_and_wait();
  });
}

TEST(Mux, AnAbandonedOpenDropsItsStreamAndTheDriverGoesOn) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    auto mux = std::make_shared<Mux>(std::move(a), MuxMode::Client);
    auto task = core::spawn(ex, [](std::shared_ptr<Mux> m) -> awaitable<void> {
      auto s = co_await m->open_stream();
      // Never reached when the abort lands first; otherwise the stream is dropped here.
      (void)s;
    }(mux));
    // Aborted right after spawning, so the abort may land before or after the open completes.
    task.abort();
    (void)co_await task.join();
    // In either case the peer sees the SYN for stream 1, then a RST with length 0, so the driver
    // still sent the SYN and cleans up the stream nobody holds.
    auto syn = co_await peer.read();
    OSTRELD_CO_ASSERT(syn.has_value());
    EXPECT_EQ(syn->h, hdr(FrameType::WindowUpdate, flags::SYN, 1, 0));
    auto rst = co_await peer.read();
    OSTRELD_CO_ASSERT(rst.has_value());
    EXPECT_EQ(rst->h, hdr(FrameType::WindowUpdate, flags::RST, 1, 0));

    auto next = co_await mux->open_stream();
    OSTRELD_CO_ASSERT(next.has_value());
    // Id 3 shows that the abandoned open had used up id 1.
    EXPECT_EQ(next->id(), 3u);
    co_await write_all(*next, "x");
    auto data = co_await peer.read_until(
        [](const Frame& f) { return f.h.frame_type() == FrameType::Data; });
    OSTRELD_CO_ASSERT(data.has_value());
    EXPECT_EQ(data->h.stream_id, 3u);
    EXPECT_EQ(data->payload, "x");
  });
}

TEST(Mux, ManyStreamsEchoAcrossThreads) {
  run_threaded([](asio::any_io_executor ex) -> awaitable<void> {
    MuxPair pair(ex);
    constexpr int count = 40;
    // Accepts up to `count` streams, stopping early if an accept fails, and echoes each one on its
    // own task.
    auto echo_all = [](std::shared_ptr<Mux> server) -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<core::Task<void>> echoes;
      for (int i = 0; i < count; ++i) {
        auto s = co_await server->accept_inbound();
        if (!s)
          break;
        echoes.push_back(core::spawn(ex, ::ostreld::testing::echo(std::move(*s), 8192)));
      }
      for (auto& e : echoes)
        (void)co_await e.join();
    };
    auto server_task = core::spawn(ex, echo_all(pair.server));
    std::vector<core::Task<bool>> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(core::spawn(ex, [](std::shared_ptr<Mux> m, int seed) -> awaitable<bool> {
        auto s = co_await m->open_stream();
        if (!s)
          co_return false;
        // Each stream's size depends on its seed: seed 1 sends 100,997 bytes and seed 40 sends
        // 139,880.
        std::string data(100000 + seed * 997, '\0');
        for (std::size_t k = 0; k < data.size(); ++k)
          data[k] = static_cast<char>(k * seed + k / 7);
        auto ex = co_await asio::this_coro::executor;
        // The write runs alongside `read_all`, since the echo answers while this side is still
        // sending and the windows only reopen as replies are read.
        auto writer = core::spawn(ex, send_and_close(*s, data));
        auto back = co_await read_all(*s);
        (void)co_await writer.join();
        co_return back == data;
      }(pair.client, i + 1)));
    }
    int good = 0;
    for (auto& c : clients) {
      auto r = co_await c.join();
      if (r && *r)
        ++good;
    }
    // Every one of the 40 streams must echo its data back unchanged.
    EXPECT_EQ(good, count);
    (void)co_await server_task.join();
    co_await pair.close_and_wait();
  });
}

}  // namespace
}  // namespace ostreld::tunnel
