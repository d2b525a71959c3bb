// Data streams over an in-process multiplexer pair: the relay's side opens streams on a server
// Mux, the daemon's acceptor serves them from a client Mux over the duplex pipe, and a TCP
// server of the test's own stands in for the workspace.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ostreld/core/clock.hpp"
#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/ostreld/data_streams.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/mux_pair.hpp"
#include "ostreld/tunnel/frame_io.hpp"
#include "ostreld/wsproto/frame.hpp"

namespace ostreld {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using wsproto::Frame;
using wsproto::FrameKind;

using ::ostreld::testing::MuxPair;
using ::ostreld::testing::run;

const core::Uuid WORKSPACE = *core::Uuid::parse("d0000000-0000-4000-8000-00000000000d");

Frame frame(std::uint32_t stream, FrameKind kind, std::string_view payload = {}) {
  return Frame{{stream, kind}, std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

std::string text(const Frame& f) {
  return std::string(f.payload.begin(), f.payload.end());
}

// Both ends of the tunnel with the daemon's acceptor running.
struct Tunnel {
  std::optional<MuxPair> pair;
  std::shared_ptr<tunnel::Mux> daemon;
  std::shared_ptr<tunnel::Mux> relay;
  std::shared_ptr<WorkspaceTable> table = std::make_shared<WorkspaceTable>();
  std::shared_ptr<core::TaskGroup> streams = std::make_shared<core::TaskGroup>();
  core::Task<void> acceptor;

  static awaitable<Tunnel> make(asio::any_io_executor ex, std::int64_t session_up) {
    Tunnel t;
    t.pair.emplace(ex);
    t.daemon = t.pair->client;
    t.relay = t.pair->server;
    t.acceptor =
        core::spawn(ex, accept_data_streams(t.daemon, t.table, t.streams, "0.1.0", session_up));
    co_return t;
  }

  // A relay-opened stream whose Open frame carries `number`.
  awaitable<std::optional<tunnel::MuxStream>> open(std::uint32_t number, std::string_view channel,
                                                   const core::Uuid& workspace = WORKSPACE) {
    auto s = co_await relay->open_stream();
    if (!s)
      co_return std::nullopt;
    std::string open =
        fmt::format(R"({{"workspace":"{}","channel":"{}"}})", workspace.to_string(), channel);
    Frame first = frame(number, FrameKind::Open, open);
    if (!(co_await tunnel::write_frame(*s, first)).has_value())
      co_return std::nullopt;
    co_return std::move(*s);
  }

  // Ends the connection and waits for the acceptor to see it.
  awaitable<void> close() {
    pair->close();
    (void)co_await acceptor.join();
  }

  ~Tunnel() { acceptor.abort(); }
  Tunnel() = default;
  Tunnel(Tunnel&&) = default;
};

// Writes one frame; whether it went out. The frame is taken by value so that no temporary
// lives across the suspension.
template <class S>
awaitable<bool> put(S& s, Frame f) {
  auto sent = co_await tunnel::write_frame(s, f);
  co_return sent.has_value();
}

// The next frame, or nullopt at the end of the stream (or a failure).
template <class S>
awaitable<std::optional<Frame>> next(S& s) {
  auto f = co_await tunnel::read_frame(s);
  if (!f || !*f)
    co_return std::nullopt;
  co_return std::move(**f);
}

TEST(HealthUptime, SaturatesAndNeverGoesNegative) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t now, up;
    std::uint64_t want;
  };
  for (Case c : {Case{100, 40, 60}, Case{40, 100, 0}, Case{5, 5, 0}, Case{max, min, max},
                 Case{min, max, 0}, Case{0, min, max}, Case{max, 0, max}}) {
    EXPECT_EQ(health_uptime_secs(c.now, c.up), c.want) << c.now << " - " << c.up;
  }
}

TEST(DataStreams, HealthAnswersOnceWithTheOpenFramesNumberAndNoClose) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto t = co_await Tunnel::make(ex, core::now_unix_secs() - 100);
    auto s =
        co_await t.open(4242, "health", *core::Uuid::parse("e0000000-0000-4000-8000-00000000000e"));
    OSTRELD_CO_ASSERT(s.has_value());
    auto reply = co_await next(*s);
    OSTRELD_CO_ASSERT(reply.has_value());
    EXPECT_EQ(reply->header.stream, 4242u);
    EXPECT_NE(reply->header.stream, s->id());
    EXPECT_EQ(reply->header.kind, FrameKind::Data);
    auto json = nlohmann::json::parse(text(*reply));
    EXPECT_EQ(json["ok"], true);
    EXPECT_EQ(json["version"], "0.1.0");
    EXPECT_GE(json["uptime_secs"].get<std::uint64_t>(), 100u);
    EXPECT_LT(json["uptime_secs"].get<std::uint64_t>(), 110u);
    EXPECT_FALSE((co_await next(*s)).has_value()) << "a frame after the health reply";
    co_await t.close();
  });
}

TEST(DataStreams, RefusedStreamsGetOneCloseFrame) {
  for (std::string channel : {"ws", "http", "file", "HTTP", "gopher", ""}) {
    run([&](asio::any_io_executor ex) -> awaitable<void> {
      auto t = co_await Tunnel::make(ex, core::now_unix_secs());
      auto s = co_await t.open(7, channel);
      OSTRELD_CO_ASSERT(s.has_value());
      auto f = co_await next(*s);
      OSTRELD_CO_ASSERT(f.has_value());
      EXPECT_EQ(f->header.kind, FrameKind::Close) << channel;
      EXPECT_EQ(f->header.stream, 7u) << channel;
      EXPECT_TRUE(f->payload.empty()) << channel;
      EXPECT_FALSE((co_await next(*s)).has_value()) << channel;
      co_await t.close();
    });
  }
}

// A workspace server of the test's own on 127.0.0.1, registered in the table.
struct Server {
  tcp::acceptor acceptor;
  std::uint16_t port;

  static awaitable<Server> make(Tunnel& t) {
    tcp::acceptor a(co_await asio::this_coro::executor,
                    tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = a.local_endpoint().port();
    {
      auto locked = co_await t.table->lock();
      (**locked)[WORKSPACE] = WorkspaceEntry{sandbox::SandboxHandle{"test-1", WORKSPACE}, port};
    }
    co_return Server{std::move(a), port};
  }
};

// Reads from the socket until its end of input; the bytes read.
awaitable<std::string> read_to_end(tcp::socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec)
      co_return out;
  }
}

TEST(DataStreams, ServerEndReachesTheRelayAsOneCloseWhileRelayFramesStillFlow) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto t = co_await Tunnel::make(ex, core::now_unix_secs());
    auto server = co_await Server::make(t);
    auto s = co_await t.open(31, "http");
    OSTRELD_CO_ASSERT(s.has_value());
    auto [ec, conn] = co_await server.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    OSTRELD_CO_ASSERT(!ec);
    const std::string early = "early";
    co_await asio::async_write(conn, asio::buffer(early), asio::as_tuple(asio::use_awaitable));
    conn.shutdown(tcp::socket::shutdown_send);

    auto data = co_await next(*s);
    OSTRELD_CO_ASSERT(data.has_value());
    EXPECT_EQ(data->header.kind, FrameKind::Data);
    EXPECT_EQ(text(*data), "early");
    auto close = co_await next(*s);
    OSTRELD_CO_ASSERT(close.has_value());
    EXPECT_EQ(close->header.kind, FrameKind::Close);
    EXPECT_EQ(close->header.stream, 31u);

    // The relay's frames still reach the half-closed server; events and pings are dropped.
    OSTRELD_CO_ASSERT(co_await put(*s, frame(31, FrameKind::Data, "after ")));
    OSTRELD_CO_ASSERT(co_await put(*s, frame(31, FrameKind::Event, "event")));
    OSTRELD_CO_ASSERT(co_await put(*s, frame(31, FrameKind::Ping, "ping")));
    OSTRELD_CO_ASSERT(co_await put(*s, frame(31, FrameKind::Open, "open")));
    OSTRELD_CO_ASSERT(co_await put(*s, frame(31, FrameKind::Data, "")));
    OSTRELD_CO_ASSERT(co_await put(*s, frame(31, FrameKind::Data, "close")));
    OSTRELD_CO_ASSERT(co_await put(*s, frame(31, FrameKind::Close)));
    EXPECT_EQ(co_await read_to_end(conn), "after close");
    EXPECT_FALSE((co_await next(*s)).has_value()) << "a second close frame";
    co_await t.close();
  });
}

TEST(DataStreams, RelayCloseEndsTheServersInputWhileItsReplyTravelsBack) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto t = co_await Tunnel::make(ex, core::now_unix_secs());
    auto server = co_await Server::make(t);
    auto s = co_await t.open(0xfffffff0u, "ws");
    OSTRELD_CO_ASSERT(s.has_value());
    auto [ec, conn] = co_await server.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    OSTRELD_CO_ASSERT(!ec);
    OSTRELD_CO_ASSERT(co_await put(*s, frame(0xfffffff0u, FrameKind::Data, "request")));
    OSTRELD_CO_ASSERT(co_await put(*s, frame(0xfffffff0u, FrameKind::Close)));
    EXPECT_EQ(co_await read_to_end(conn), "request");

    // A reply bigger than the buffer comes back in frames of at most 16384 bytes.
    std::string reply(40000, 'r');
    co_await asio::async_write(conn, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    conn.close();
    std::string got;
    for (;;) {
      auto f = co_await next(*s);
      OSTRELD_CO_ASSERT(f.has_value());
      EXPECT_EQ(f->header.stream, 0xfffffff0u);
      if (f->header.kind == FrameKind::Close)
        break;
      EXPECT_LE(f->payload.size(), PROXY_BUFFER_BYTES);
      got += text(*f);
    }
    EXPECT_EQ(got, reply);
    co_await t.close();
  });
}

// A server that keeps its socket full: every byte arrives, in Data frames of at most 16384
// bytes, and the frames of reads that found the socket full leave in batches, so the work per
// frame (the handlers the context runs) stays well under that of one stream write per frame.
TEST(DataStreams, AFastServersFramesLeaveInBatches) {
  asio::io_context io;
  std::size_t frames = 0;
  std::size_t bytes = 0;
  const std::string reply(4 << 20, 'f');
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto t = co_await Tunnel::make(ex, core::now_unix_secs());
        auto server = co_await Server::make(t);
        auto s = co_await t.open(9, "http");
        OSTRELD_CO_ASSERT(s.has_value());
        auto [ec, conn] =
            co_await server.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        OSTRELD_CO_ASSERT(!ec);
        // The server writes while the relay reads: 4 MiB is more than the stream's window and
        // the sockets' buffers hold, so a write awaited before reading could wait for ever.
        asio::co_spawn(
            ex,
            [peer = std::make_shared<tcp::socket>(std::move(conn)), &reply]() -> awaitable<void> {
              co_await asio::async_write(*peer, asio::buffer(reply),
                                         asio::as_tuple(asio::use_awaitable));
              peer->close();
            },
            asio::detached);
        // The relay reads in large pieces, so the count is mostly the daemon's work.
        std::vector<std::uint8_t> wire;
        std::vector<std::uint8_t> piece(256 * 1024);
        std::size_t at = 0;
        bool closed = false;
        while (!closed) {
          auto [rec, n] =
              co_await s->async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
          OSTRELD_CO_ASSERT(!rec);
          wire.insert(wire.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
          while (!closed && at + 4 <= wire.size()) {
            const std::size_t length = wsproto::stream_frame_length(wire.data() + at);
            if (at + 4 + length > wire.size())
              break;
            auto f = Frame::decode(std::span<const std::uint8_t>(wire.data() + at + 4, length));
            OSTRELD_CO_ASSERT(f.has_value());
            at += 4 + length;
            if (f->header.kind == FrameKind::Close) {
              closed = true;
              break;
            }
            EXPECT_EQ(f->header.kind, FrameKind::Data);
            EXPECT_LE(f->payload.size(), PROXY_BUFFER_BYTES);
            ++frames;
            bytes += f->payload.size();
          }
        }
        EXPECT_EQ(at, wire.size()) << "bytes after the Close";
        co_await t.close();
      },
      [](std::exception_ptr e) {
        if (e)
          std::rethrow_exception(e);
      });
  const std::size_t handlers = io.run();
  EXPECT_EQ(bytes, reply.size());
  ASSERT_GE(frames, reply.size() / PROXY_BUFFER_BYTES);
  const double per_frame = static_cast<double>(handlers) / static_cast<double>(frames);
  // Batches stay well under the five handlers per frame of one stream write per frame.
  EXPECT_LT(per_frame, 3.7) << handlers << " handlers for " << frames << " frames";
}

TEST(DataStreams, NothingListeningReleasesTheStreamWithoutFrames) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto t = co_await Tunnel::make(ex, core::now_unix_secs());
    std::uint16_t port = 0;
    {
      // A port that was just free: nothing listens there.
      tcp::acceptor a(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      port = a.local_endpoint().port();
    }
    {
      auto locked = co_await t.table->lock();
      (**locked)[WORKSPACE] = WorkspaceEntry{sandbox::SandboxHandle{"test-1", WORKSPACE}, port};
    }
    auto s = co_await t.open(3, "file");
    OSTRELD_CO_ASSERT(s.has_value());
    EXPECT_FALSE((co_await next(*s)).has_value());
    co_await t.close();
  });
}

TEST(DataStreams, StreamsThatDoNotOpenProperlyAreReleased) {
  for (Frame first :
       {frame(5, FrameKind::Data, "x"),
        frame(5, FrameKind::Open, R"({"workspace":"d0000000-0000-4000-8000-00000000000d"})"),
        frame(5, FrameKind::Open, "not json")}) {
    SCOPED_TRACE(text(first));
    run([&](asio::any_io_executor ex) -> awaitable<void> {
      auto t = co_await Tunnel::make(ex, core::now_unix_secs());
      auto s = co_await t.relay->open_stream();
      OSTRELD_CO_ASSERT(s.has_value());
      OSTRELD_CO_ASSERT(co_await put(*s, first));
      EXPECT_FALSE((co_await next(*s)).has_value());
      // The acceptor goes on serving.
      auto health = co_await t.open(6, "health");
      OSTRELD_CO_ASSERT(health.has_value());
      auto reply = co_await next(*health);
      OSTRELD_CO_ASSERT(reply.has_value());
      EXPECT_EQ(reply->header.stream, 6u);
      co_await t.close();
    });
  }
}

}  // namespace
}  // namespace ostreld
