// The engine's wire behaviour, seen by a raw peer on the far end of an in-memory pipe: every frame
// the engine sends is read and checked here.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint.hpp"
#include "ostreld/core/async.hpp"
#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/go_relay.hpp"
#include "ostreld/testing/stream_helpers.hpp"
#include "ostreld/yamux/frame.hpp"

namespace ostreld::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

using Frame = ::ostreld::testing::RawFrame;
using ::ostreld::testing::bytes_of;
using ::ostreld::testing::hdr;
using ::ostreld::testing::RawPeer;
using ::ostreld::testing::run;

TEST(Connection, ProtocolViolationsAreAnsweredWithGoAwayAndClose) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string big_data_header = bytes_of({hdr(FrameType::Data, 0, 2, 256 * 1024 + 1)});
  const Case cases[] = {
      {"bad version", bytes_of({Header{1, 0, 0, 2, 0}})},
      {"bad type", bytes_of({Header{0, 4, 0, 2, 0}})},
      {"data beyond the stream window",
       bytes_of({hdr(FrameType::WindowUpdate, flags::SYN, 2, 0)}) + big_data_header},
      {"window update overflow", bytes_of({hdr(FrameType::WindowUpdate, 0, 1, 0xffffffffu)})},
      {"duplicate stream", bytes_of({hdr(FrameType::WindowUpdate, flags::SYN, 2, 0),
                                     hdr(FrameType::WindowUpdate, flags::SYN, 2, 0)})},
      {"stream opened with our parity", bytes_of({hdr(FrameType::WindowUpdate, flags::SYN, 3, 0)})},
      {"frame for stream 0", bytes_of({hdr(FrameType::Data, 0, 0, 0)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> awaitable<void> {
      auto [a, b] = core::make_duplex_pipe(ex);
      RawPeer peer{std::move(b)};
      Endpoint mux(std::move(a), MuxMode::Client);
      auto s = co_await mux.open_stream();  // stream 1 exists for the window-update case
      OSTRELD_CO_ASSERT(s.has_value());
      // Streams the peer opens are taken as they come: one left waiting would stop the reading.
      auto accepting =
          core::spawn(ex, [](const Endpoint& m) -> awaitable<boost::system::error_code> {
            for (;;) {
              auto in = co_await m.accept_inbound();
              if (!in)
                co_return in.error();
            }
          }(mux));
      co_await peer.send_raw(c.bytes);
      auto goaway = co_await peer.read_until(
          [](const Frame& f) { return f.h.frame_type() == FrameType::GoAway; });
      OSTRELD_CO_ASSERT(goaway.has_value());
      EXPECT_EQ(goaway->h.length, static_cast<std::uint32_t>(GoAwayCode::ProtocolError));
      EXPECT_FALSE((co_await peer.read()).has_value()) << "the connection stays open";
      auto ended = co_await accepting.join();
      OSTRELD_CO_ASSERT(ended.has_value());
      EXPECT_EQ(*ended, asio::error::connection_aborted) << "accepts end with the failure";
      std::array<char, 4> buf{};
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      EXPECT_EQ(ec, asio::error::connection_aborted);
    });
  }
}

// Accepts wait in line; one cancelled while it waits leaves, taking no stream, and the stream
// goes to the next in line. On one thread, so that the accepts start in the order spawned.
TEST(Connection, AcceptsAreServedInOrderAndACancelledOneTakesNoStream) {
  ::ostreld::testing::run_on_one_thread([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    Endpoint ours(std::move(a), MuxMode::Client);
    auto id_of = [](const Endpoint& e) -> awaitable<std::uint32_t> {
      auto s = co_await e.accept_inbound();
      co_return s ? s->id() : 0;
    };
    asio::cancellation_signal cancel;
    std::optional<boost::system::error_code> cancelled;
    ours.connection().async_accept(asio::bind_cancellation_slot(
        cancel.slot(), [&cancelled](boost::system::error_code ec, Stream s) {
          cancelled = ec;
          EXPECT_FALSE(s.valid());
        }));
    auto first = core::spawn(ex, id_of(ours));
    auto second = core::spawn(ex, id_of(ours));
    // Both accepts wait on the strand before the cancellation and the streams arrive.
    co_await peer.barrier(1);
    cancel.emit(asio::cancellation_type::terminal);
    co_await peer.barrier(2);
    EXPECT_EQ(cancelled, asio::error::operation_aborted);
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2, 0));
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 4, 0));
    EXPECT_EQ(co_await first.join(), 2u);
    EXPECT_EQ(co_await second.join(), 4u);
    // Each stream was acknowledged once, as it was accepted.
    auto before = co_await peer.barrier(3);
    OSTRELD_CO_ASSERT(before.has_value());
    std::vector<std::uint32_t> acked;
    for (const auto& f : *before) {
      if (f.h.has(flags::ACK))
        acked.push_back(f.h.stream_id);
    }
    EXPECT_EQ(acked, (std::vector<std::uint32_t>{2, 4}));
  });
}

// Streams that arrived before the end are still accepted; then every accept reports how the
// connection ended.
TEST(Connection, AcceptsEndWithTheConnection) {
  struct Case {
    const char* name;
    bool goaway;  // else the peer's transport ends
    std::uint32_t code;
    boost::system::error_code expected;
  };
  const auto eof = asio::error::make_error_code(asio::error::eof);
  const auto aborted = asio::error::make_error_code(asio::error::connection_aborted);
  const Case cases[] = {
      {"the peer's GoAway, normal", true, 0, eof},
      {"the peer's GoAway with an error code", true, 2, aborted},
      {"the transport's end", false, 0, eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> awaitable<void> {
      auto [a, b] = core::make_duplex_pipe(ex);
      RawPeer peer{std::move(b)};
      Endpoint ours(std::move(a), MuxMode::Client);
      co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2, 0));
      if (c.goaway) {
        co_await peer.send(hdr(FrameType::GoAway, 0, 0, c.code));
      } else {
        peer.io.shutdown_send();
      }
      auto in = co_await ours.accept_inbound();
      OSTRELD_CO_ASSERT(in.has_value());
      EXPECT_EQ(in->id(), 2u);
      for (int i = 0; i < 2; ++i) {
        auto end = co_await ours.accept_inbound();
        OSTRELD_CO_ASSERT(!end.has_value());
        EXPECT_EQ(end.error(), c.expected);
      }
    });
  }
}

TEST(Connection, PingsAreAnsweredWithTheirValue) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    Endpoint mux(std::move(a), MuxMode::Server);
    for (std::uint32_t v : {0u, 12345u, 0xffffffffu}) {
      auto before = co_await peer.barrier(v);
      OSTRELD_CO_ASSERT(before.has_value());
      EXPECT_TRUE(before->empty());
    }
  });
}

TEST(Connection, InboundStreamsBeyondTheLimitAreReset) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    Endpoint mux(std::move(a), MuxMode::Client);
    std::vector<Stream> open;
    for (std::uint32_t i = 0; i < 512; ++i) {
      co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2 + 2 * i, 0));
      auto s = co_await mux.accept_inbound();
      OSTRELD_CO_ASSERT(s.has_value());
      open.push_back(std::move(*s));
    }
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2000, 0));
    co_await peer.send(hdr(FrameType::Data, 0, 2000, 3), "abc");  // dropped, not buffered
    auto before = co_await peer.barrier(1);
    OSTRELD_CO_ASSERT(before.has_value());
    bool reset = false;
    for (const auto& f : *before) {
      if (f.h == hdr(FrameType::WindowUpdate, flags::RST, 2000, 0))
        reset = true;
    }
    EXPECT_TRUE(reset);
    // The connection goes on: an existing stream still carries data.
    co_await peer.send(hdr(FrameType::Data, 0, 2, 2), "hi");
    std::array<char, 2> buf{};
    auto [ec, n] =
        co_await asio::async_read(open[0], asio::buffer(buf), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf.data(), 2), "hi");
  });
}

// A peer that sends frames calling for a reply (pings, streams over the limit) and reads
// nothing. Everything runs on one thread of an io_context that the test turns until nothing is
// left to do, so "the peer is stuck" is a fact, not a guess after a delay.
class HostileFlood : public ::testing::Test {
 protected:
  // Runs every handler that is ready, until none is.
  void settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  // Writes `count` copies of `frame`, counting what the pipe took.
  static awaitable<void> flood(core::DuplexStream& to, Header frame, std::size_t count,
                               std::size_t& sent, bool& done) {
    constexpr std::size_t per_chunk = 4096;
    std::string chunk;
    for (std::size_t i = 0; i < per_chunk; ++i)
      chunk += bytes_of({frame});
    for (std::size_t left = count; left > 0;) {
      const std::size_t n = std::min(left, per_chunk) * HEADER_SIZE;
      for (std::size_t off = 0; off < n;) {
        auto [ec, k] = co_await to.async_write_some(asio::buffer(chunk.data() + off, n - off),
                                                    asio::as_tuple(use_awaitable));
        if (ec)
          co_return;
        off += k;
        sent += k;
      }
      left -= n / HEADER_SIZE;
    }
    done = true;
  }

  // Reads frames (headers only: the engine sends no data here) until `want` of them equal
  // `reply`.
  static awaitable<void> count_replies(core::DuplexStream& from, Header reply, std::size_t want,
                                       std::size_t& got) {
    const auto expected = encode_header(reply);
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t have = 0;
    while (got < want) {
      auto [ec, n] = co_await from.async_read_some(
          asio::buffer(buf.data() + have, buf.size() - have), asio::as_tuple(use_awaitable));
      if (ec)
        co_return;
      have += n;
      std::size_t at = 0;
      for (; have - at >= HEADER_SIZE; at += HEADER_SIZE) {
        if (std::memcmp(buf.data() + at, expected.data(), HEADER_SIZE) == 0)
          ++got;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  }

  asio::io_context io_;
};

TEST_F(HostileFlood, RepliesTheTransportDoesNotTakeStopTheReadingAndNoneIsLost) {
  struct Case {
    const char* name;
    // Streams opened by the peer first, so that the flood is refused.
    std::uint32_t open_first;
    Header frame;
    Header reply;
  };
  const Case cases[] = {
      {"pings", 0, hdr(FrameType::Ping, flags::SYN, 0, 7), hdr(FrameType::Ping, flags::ACK, 0, 7)},
      {"streams over the limit", 512, hdr(FrameType::WindowUpdate, flags::SYN, 5000, 0),
       hdr(FrameType::WindowUpdate, flags::RST, 5000, 0)},
  };
  // 12 MiB of frames; answered at once, they would be 12 MiB of queued replies.
  constexpr std::size_t FRAMES = 1 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = core::make_duplex_pipe(io_.get_executor());
    auto peer = std::make_unique<core::DuplexStream>(std::move(b));
    auto mux = std::make_unique<Endpoint>(std::move(a), MuxMode::Client);
    std::vector<Stream> open;
    asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
          for (std::uint32_t i = 0; i < c.open_first; ++i) {
            auto syn = bytes_of({hdr(FrameType::WindowUpdate, flags::SYN, 2 + 2 * i, 0)});
            co_await asio::async_write(*peer, asio::buffer(syn), asio::as_tuple(use_awaitable));
            auto s = co_await mux->accept_inbound();
            if (s)
              open.push_back(std::move(*s));
          }
        },
        asio::detached);
    settle();
    ASSERT_EQ(open.size(), c.open_first);
    // The acknowledgements of those streams, out of the way.
    std::vector<std::uint8_t> drain(c.open_first * HEADER_SIZE);
    if (!drain.empty()) {
      asio::co_spawn(
          io_,
          [&]() -> awaitable<void> {
            co_await asio::async_read(*peer, asio::buffer(drain), asio::as_tuple(use_awaitable));
          },
          asio::detached);
      settle();
    }

    const std::size_t base_rss = ::ostreld::testing::figures_of(getpid()).rss_kib;
    std::size_t sent = 0;
    bool done = false;
    asio::co_spawn(io_, flood(*peer, c.frame, FRAMES, sent, done), asio::detached);
    settle();
    const std::size_t rss = ::ostreld::testing::figures_of(getpid()).rss_kib;
    EXPECT_FALSE(done) << "the connection read every frame of a peer that reads nothing";
    // The pipe's 64 KiB, the engine's 256 KiB read buffer and a few replies' worth.
    EXPECT_LT(sent, std::size_t{1} << 20) << "bytes of the flood taken in";
    EXPECT_LE(rss, base_rss + 4 * 1024) << "rss " << base_rss << " KiB -> " << rss << " KiB";

    // The peer reads again: every frame is answered, in full.
    std::size_t replies = 0;
    asio::co_spawn(io_, count_replies(*peer, c.reply, FRAMES, replies), asio::detached);
    settle();
    EXPECT_TRUE(done);
    EXPECT_EQ(replies, FRAMES);

    // And the connection still carries a stream.
    std::string got;
    asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
          auto frames = bytes_of({hdr(FrameType::WindowUpdate, flags::SYN, 4000, 0),
                                  hdr(FrameType::Data, flags::FIN, 4000, 2)}) +
                        "ok";
          if (c.open_first > 0) {
            // At the limit: a stream already open carries it.
            frames = bytes_of({hdr(FrameType::Data, flags::FIN, 2, 2)}) + "ok";
          }
          co_await asio::async_write(*peer, asio::buffer(frames), asio::as_tuple(use_awaitable));
          Stream s;
          if (c.open_first > 0) {
            s = std::move(open.front());
          } else {
            auto in = co_await mux->accept_inbound();
            if (!in)
              co_return;
            s = std::move(*in);
          }
          std::array<char, 2> buf{};
          auto [ec, n] =
              co_await asio::async_read(s, asio::buffer(buf), asio::as_tuple(use_awaitable));
          if (!ec)
            got.assign(buf.data(), n);
        },
        asio::detached);
    settle();
    EXPECT_EQ(got, "ok");
    open.clear();
    mux.reset();
    peer.reset();
    settle();
  }
}

TEST(Connection, AWindowUpdateIsSentOnceHalfTheWindowIsConsumed) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    Endpoint mux(std::move(a), MuxMode::Client);
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2, 0));
    auto s = co_await mux.accept_inbound();
    OSTRELD_CO_ASSERT(s.has_value());
    co_await peer.send(hdr(FrameType::Data, 0, 2, 131072), std::string(131072, 'w'));
    std::string got(131071, '\0');
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(got), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
    auto before = co_await peer.barrier(5);
    OSTRELD_CO_ASSERT(before.has_value());
    for (const auto& f : *before) {
      EXPECT_FALSE(f.h.frame_type() == FrameType::WindowUpdate && f.h.length > 0)
          << "update before half the window was read";
    }
    char one;
    auto [ec2, n2] =
        co_await asio::async_read(*s, asio::buffer(&one, 1), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec2);
    auto update = co_await peer.read();
    OSTRELD_CO_ASSERT(update.has_value());
    EXPECT_EQ(update->h, hdr(FrameType::WindowUpdate, 0, 2, 131072));
  });
}

// The bytes a test peer sends on a stream: byte k of the stream is k mod 251, so any byte
// lost, doubled or moved shows.
std::string pattern_bytes(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>((offset + i) % 251);
  return out;
}

// Reads exactly `n` bytes and compares them with the pattern from `offset` on.
awaitable<bool> read_pattern(Stream& s, std::size_t n, std::uint64_t offset) {
  std::string got(n, '\0');
  auto [ec, k] = co_await asio::async_read(s, asio::buffer(got), asio::as_tuple(use_awaitable));
  co_return !ec && got == pattern_bytes(offset, n);
}

// The peer's ledger of one inbound stream: what it announced in Data headers, what it actually
// wrote, what the engine's reader took, and the credit the engine granted beyond the initial
// window.
struct Ledger {
  static constexpr std::uint64_t window = 256 * 1024;
  std::uint64_t announced = 0;
  std::uint64_t written = 0;
  std::uint64_t consumed = 0;
  std::uint64_t granted = 0;
  std::uint32_t pings = 0;

  std::uint64_t credit() const { return window + granted - announced; }

  // Pings, adds up the window updates that came before the answer and checks the credit rule:
  // never more than what the reader took (or the peer could fill the buffer past its bound),
  // and never half a window or more owed after a read (or the peer stalls).
  awaitable<bool> settle(RawPeer& peer, std::uint32_t id) {
    auto before = co_await peer.barrier(++pings);
    if (!before) {
      ADD_FAILURE() << "no answer to ping " << pings;
      co_return false;
    }
    for (const auto& f : *before) {
      if (f.h.frame_type() == FrameType::GoAway || f.h.has(flags::RST)) {
        ADD_FAILURE() << "the engine refused a peer within its credit";
        co_return false;
      }
      if (f.h.frame_type() == FrameType::WindowUpdate && f.h.stream_id == id)
        granted += f.h.length;
    }
    EXPECT_LE(granted, consumed) << "credit for bytes the reader never took";
    EXPECT_LT(consumed - std::min(granted, consumed), window / 2) << "credit owed";
    co_return granted <= consumed;
  }
};

// A large Data frame arrives in two pieces and the reader takes bytes between them: credit
// given while the frame is only partly placed must count its unplaced rest, which the header
// already took from the window. Each round the peer sends one frame of exactly the credit it
// holds, which the engine must take.
TEST(Connection, CreditGivenInsideAFrameCountsTheFramesUnplacedRest) {
  struct Case {
    const char* name;
    std::size_t waiting_read;  // a read already waiting when the first piece comes; 0: none
  };
  const Case cases[] = {
      {"a read after the first piece", 0},
      {"a read already waiting for the first piece", 140000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> awaitable<void> {
      auto [a, b] = core::make_duplex_pipe(ex);
      RawPeer peer{std::move(b)};
      Endpoint mux(std::move(a), MuxMode::Client);
      co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2, 0));
      auto s = co_await mux.accept_inbound();
      OSTRELD_CO_ASSERT(s.has_value());
      Ledger l;
      for (int round = 0; round < 12; ++round) {
        // The reader has taken everything: the buffer is empty.
        const std::uint64_t len = l.credit();
        const std::uint64_t first = len * static_cast<std::uint64_t>(3 + round % 4) / 8;
        std::optional<core::Task<bool>> waiting;
        std::size_t waiting_len = std::min<std::size_t>(c.waiting_read, first);
        if (waiting_len > 0)
          waiting = core::spawn(ex, read_pattern(*s, waiting_len, l.consumed));
        co_await peer.send(hdr(FrameType::Data, 0, 2, static_cast<std::uint32_t>(len)),
                           pattern_bytes(l.written, first));
        l.announced += len;
        l.written += first;
        if (waiting) {
          auto ok = co_await waiting->join();
          OSTRELD_CO_ASSERT(ok.has_value() && *ok);
          l.consumed += waiting_len;
        }
        // The rest of the first piece, taken while the frame is still open (no ping can pass
        // before its end: the peer's next bytes are payload).
        if (l.written > l.consumed) {
          OSTRELD_CO_ASSERT(co_await read_pattern(*s, l.written - l.consumed, l.consumed));
        }
        l.consumed = l.written;
        co_await peer.send_raw(pattern_bytes(l.written, len - first));
        l.written = l.announced;
        OSTRELD_CO_ASSERT(co_await l.settle(peer, 2));
        OSTRELD_CO_ASSERT(co_await read_pattern(*s, l.written - l.consumed, l.consumed));
        l.consumed = l.written;
        OSTRELD_CO_ASSERT(co_await l.settle(peer, 2));
      }
    });
  }
}

// What the test transports below were written, and how.
struct Seen {
  // Written, not yet flushed.
  std::vector<std::uint8_t> pending;
  // Flushed, where the transport keeps it instead of sending it on (TryingEnd).
  std::vector<std::uint8_t> wire;
  int async_writes = 0;
  int async_flushes = 0;
  // Whether TryingEnd's immediate steps take what they are given.
  bool take_at_once = true;
  int tried_writes = 0;
  int tried_flushes = 0;
  // TryingEnd's `send_now` declines what would leave more than this pending.
  std::size_t room = SIZE_MAX;
  // Whether TryingEnd's `try_flush` takes its bytes (when `take_at_once`).
  bool flush_at_once = true;
  // Where the pieces that TryingEnd's `send_now` took start.
  std::vector<const void*> taken_pieces;
};

// A pipe end that keeps what is written until it is flushed; reads come from the pipe.
class KeepingEnd {
 public:
  using executor_type = asio::any_io_executor;

  KeepingEnd(core::DuplexStream pipe, std::shared_ptr<Seen> seen)
      : pipe_(std::move(pipe)), seen_(std::move(seen)) {}
  executor_type get_executor() { return pipe_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return pipe_.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    ++seen_->async_writes;
    const std::size_t n = keep(buffers);
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [ex = get_executor()](auto handler, std::size_t n) {
          asio::post(ex, asio::append(std::move(handler), boost::system::error_code{}, n));
        },
        token, n);
  }

 protected:
  template <class Buffers>
  std::size_t keep(const Buffers& buffers) {
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const auto* p = static_cast<const std::uint8_t*>(it->data());
      seen_->pending.insert(seen_->pending.end(), p, p + it->size());
      n += it->size();
    }
    return n;
  }

  core::DuplexStream pipe_;
  std::shared_ptr<Seen> seen_;
};

// Flushes into the pipe, as the relay's WebSocket adapter flushes into its socket.
class BufferingEnd : public KeepingEnd {
 public:
  using KeepingEnd::KeepingEnd;

  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          ++seen_->async_flushes;
          auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(seen_->pending));
          seen_->pending.clear();
          // The flush completes on the handler's own executor (the connection's strand), as a
          // real transport's does; called from the pipe's completion it would run beside the
          // connection's other work.
          asio::async_write(
              pipe_, asio::buffer(*bytes),
              [bytes, h = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
                asio::dispatch(asio::append(std::move(h), ec));
              });
        },
        token);
  }
};

// Over a transport that buffers, the connection flushes whenever it has nothing more to write:
// a burst of frames leaves in one flush, and a stream's flush completes only once its bytes are
// past the transport's buffer.
TEST(Connection, ABufferingTransportIsFlushedOnceABurstIsWritten) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex, 1 << 20);
    RawPeer peer{std::move(b)};
    auto seen = std::make_shared<Seen>();
    Endpoint mux(BufferingEnd(std::move(a), seen), MuxMode::Client);
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2, 0));
    auto s = co_await mux.accept_inbound();
    OSTRELD_CO_ASSERT(s.has_value());
    auto ack = co_await peer.read();
    OSTRELD_CO_ASSERT(ack.has_value());  // not left in the transport
    EXPECT_EQ(ack->h, hdr(FrameType::WindowUpdate, flags::ACK, 2, 0));

    const int before = seen->async_flushes;
    const std::string burst = pattern_bytes(0, 4 * 16384);
    auto [ec, n] =
        co_await asio::async_write(*s, asio::buffer(burst), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
    auto [fec] = co_await s->async_flush(asio::as_tuple(use_awaitable));
    EXPECT_FALSE(fec);
    EXPECT_TRUE(seen->pending.empty()) << "the stream's flush came before the transport's";
    EXPECT_EQ(seen->async_flushes - before, 1) << "the burst's four frames in one flush";
    std::string got;
    for (int i = 0; i < 4; ++i) {
      auto f = co_await peer.read();
      OSTRELD_CO_ASSERT(f.has_value());
      EXPECT_EQ(f->h, hdr(FrameType::Data, 0, 2, 16384));
      got.append(f->payload.begin(), f->payload.end());
    }
    EXPECT_EQ(got, burst);
  });
}

// The wire after an inbound stream `id` was accepted and `bursts` were written to it: the
// stream's ACK, then each burst in Data frames of at most 16 KiB.
std::vector<std::uint8_t> ack_then_data(std::uint32_t id,
                                        std::initializer_list<std::string_view> bursts) {
  std::vector<std::uint8_t> wire;
  auto append = [&wire](const Header& h, std::string_view payload = {}) {
    auto e = encode_header(h);
    wire.insert(wire.end(), e.begin(), e.end());
    wire.insert(wire.end(), payload.begin(), payload.end());
  };
  append(hdr(FrameType::WindowUpdate, flags::ACK, id, 0));
  for (const std::string_view burst : bursts) {
    for (std::size_t off = 0; off < burst.size(); off += 16384) {
      const std::size_t len = std::min<std::size_t>(16384, burst.size() - off);
      append(hdr(FrameType::Data, 0, id, static_cast<std::uint32_t>(len)), burst.substr(off, len));
    }
  }
  return wire;
}

// Keeps what it flushes on `wire`, and may take writes and flushes at once (`send_now`,
// `try_flush`), as the WebSocket adapter does on its strand. Counts each kind of step.
class TryingEnd : public KeepingEnd {
 public:
  using KeepingEnd::KeepingEnd;

  template <class Token>
  auto async_flush(Token&& token) {
    ++seen_->async_flushes;
    flush_now();
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [ex = get_executor()](auto handler) {
          asio::post(ex, asio::append(std::move(handler), boost::system::error_code{}));
        },
        token);
  }
  std::optional<std::size_t> send_now(std::span<const asio::const_buffer> pieces) {
    ++seen_->tried_writes;
    std::size_t total = 0;
    for (const auto& p : pieces)
      total += p.size();
    if (!seen_->take_at_once || seen_->pending.size() + total > seen_->room)
      return std::nullopt;
    for (const auto& p : pieces)
      seen_->taken_pieces.push_back(p.data());
    return keep(pieces);
  }
  bool try_flush() {
    ++seen_->tried_flushes;
    if (!seen_->take_at_once || !seen_->flush_at_once)
      return false;
    flush_now();
    return true;
  }

 private:
  void flush_now() {
    seen_->wire.insert(seen_->wire.end(), seen_->pending.begin(), seen_->pending.end());
    seen_->pending.clear();
  }
};

// A client connection over a TryingEnd that notes its steps in `seen`, and the stream 2 its
// peer opened, accepted and its ACK flushed (none when the accept failed).
struct OverTryingEnd {
  RawPeer peer;
  std::unique_ptr<Endpoint> mux;
  std::optional<Stream> stream;
};

awaitable<OverTryingEnd> accept_over_trying_end(asio::any_io_executor ex,
                                                std::shared_ptr<Seen> seen) {
  auto [a, b] = core::make_duplex_pipe(ex, 1 << 20);
  OverTryingEnd t{
      RawPeer{std::move(b)},
      std::make_unique<Endpoint>(TryingEnd(std::move(a), std::move(seen)), MuxMode::Client),
      std::nullopt};
  co_await t.peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2, 0));
  if (auto s = co_await t.mux->accept_inbound()) {
    t.stream.emplace(std::move(*s));
    auto [ec] = co_await t.stream->async_flush(asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
  }
  co_return t;
}

// The connection's writer hands a burst to a transport that takes it at once without waiting on
// an asynchronous write or flush; one that declines gets the asynchronous steps. Either way the
// bytes are on the wire, whole and in order, when the stream's flush completes.
TEST(Connection, ATransportThatTakesWritesAtOnceIsWrittenToWithoutWaiting) {
  struct Case {
    const char* name;
    bool take_at_once;
  };
  for (const Case c : {Case{"taken at once", true}, Case{"declined", false}}) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> awaitable<void> {
      auto seen = std::make_shared<Seen>();
      seen->take_at_once = c.take_at_once;
      auto t = co_await accept_over_trying_end(ex, seen);
      auto& s = t.stream;
      OSTRELD_CO_ASSERT(s.has_value());
      const std::string burst = pattern_bytes(0, 4 * 16384);
      auto [ec, n] =
          co_await asio::async_write(*s, asio::buffer(burst), asio::as_tuple(use_awaitable));
      EXPECT_FALSE(ec);
      auto [fec] = co_await s->async_flush(asio::as_tuple(use_awaitable));
      EXPECT_FALSE(fec);

      EXPECT_GT(seen->tried_writes, 0);
      EXPECT_GT(seen->tried_flushes, 0);
      if (c.take_at_once) {
        EXPECT_EQ(seen->async_writes, 0);
        EXPECT_EQ(seen->async_flushes, 0);
      } else {
        EXPECT_GT(seen->async_writes, 0);
        EXPECT_GT(seen->async_flushes, 0);
      }
      EXPECT_TRUE(seen->pending.empty()) << "the stream's flush came before the transport's";
      EXPECT_EQ(seen->wire, ack_then_data(2, {burst}));
    });
  }
}

// A stream's Data frames go to a transport that takes them at once with their payloads straight
// from the writer's buffer, not copied into the connection's queue first; a transport too full
// for the next write is flushed first when it flushes at once. Bytes on the wire stay whole and
// in order, and a transport that declines still gets them through the queue.
TEST(Connection, DataGoesToATransportThatTakesItAtOnceStraightFromTheWritersBuffer) {
  struct Case {
    const char* name;
    bool take_at_once;
    std::size_t room;
    bool direct;
  };
  for (const Case c : {Case{"room for both writes", true, SIZE_MAX, true},
                       Case{"flushed between the writes", true, 80 * 1024, true},
                       Case{"declined", false, SIZE_MAX, false}}) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> awaitable<void> {
      auto seen = std::make_shared<Seen>();
      seen->take_at_once = c.take_at_once;
      seen->room = c.room;
      auto t = co_await accept_over_trying_end(ex, seen);
      auto& s = t.stream;
      OSTRELD_CO_ASSERT(s.has_value());
      const std::string first = pattern_bytes(0, 4 * 16384);
      const std::string second = pattern_bytes(4 * 16384, 4 * 16384 - 100);
      for (const std::string* burst : {&first, &second}) {
        auto [ec, n] =
            co_await asio::async_write(*s, asio::buffer(*burst), asio::as_tuple(use_awaitable));
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, burst->size());
      }
      auto [fec] = co_await s->async_flush(asio::as_tuple(use_awaitable));
      EXPECT_FALSE(fec);

      const auto& taken = seen->taken_pieces;
      for (const std::string* burst : {&first, &second}) {
        for (std::size_t off = 0; off < burst->size(); off += 16384) {
          const bool straight =
              std::find(taken.begin(), taken.end(), burst->data() + off) != taken.end();
          EXPECT_EQ(straight, c.direct) << "payload at " << off;
        }
      }
      if (c.take_at_once) {
        EXPECT_EQ(seen->async_writes, 0);
      }
      EXPECT_TRUE(seen->pending.empty()) << "the stream's flush came before the transport's";
      EXPECT_EQ(seen->wire, ack_then_data(2, {first, second}));
    });
  }
}

// A stream's push sends the frames written so far at once, inside the writer's own step, where
// they would otherwise wait for the end of the strand's turn; a transport that cannot flush at
// once is left to that end as before. Either way the wire carries the frames whole and in order.
TEST(Connection, APushSendsTheWrittenFramesBeforeTheTurnEnds) {
  struct Case {
    const char* name;
    bool push;
    bool flush_at_once;
    bool on_wire_at_once;
  };
  for (const Case c : {Case{"pushed", true, true, true}, Case{"not pushed", false, true, false},
                       Case{"pushed, no flush at once", true, false, false}}) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> awaitable<void> {
      // The connection's strand is its transport's: the steps below run there.
      const core::Strand strand = core::make_strand(ex);
      auto seen = std::make_shared<Seen>();
      seen->flush_at_once = c.flush_at_once;
      auto t = co_await accept_over_trying_end(strand, seen);
      auto& s = t.stream;
      OSTRELD_CO_ASSERT(s.has_value());
      const std::string message = pattern_bytes(0, 1024);
      const std::vector<std::uint8_t> expected = ack_then_data(2, {message});
      co_await asio::co_spawn(
          strand,
          [&]() -> awaitable<void> {
            boost::system::error_code ec;
            EXPECT_EQ(s->write_some_now(asio::buffer(message), ec), message.size());
            if (c.push)
              s->push();
            EXPECT_EQ(seen->wire == expected, c.on_wire_at_once);
            co_return;
          },
          use_awaitable);
      auto [fec] = co_await s->async_flush(asio::as_tuple(use_awaitable));
      EXPECT_FALSE(fec);
      EXPECT_TRUE(seen->pending.empty());
      EXPECT_EQ(seen->wire, expected);
    });
  }
}

// A stream's steps taken at once: only on the connection's strand, which is the transport's own
// strand when it has one (the test's pipe here), and only as far as they need no waiting.
TEST(Connection, AStreamsImmediateStepsRunOnlyOnTheConnectionsStrand) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    const core::Strand strand = core::make_strand(ex);
    auto [a, b] = core::make_duplex_pipe(strand, 1 << 20);
    RawPeer peer{std::move(b)};
    Endpoint mux(std::move(a), MuxMode::Client);
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2, 0));
    auto s = co_await mux.accept_inbound();
    OSTRELD_CO_ASSERT(s.has_value());
    auto ack = co_await peer.read();
    OSTRELD_CO_ASSERT(ack.has_value());
    co_await peer.send(hdr(FrameType::Data, 0, 2, 5), "hello");
    // The Ping's answer comes after the Data frame before it was taken in.
    co_await peer.send(hdr(FrameType::Ping, flags::SYN, 0, 7));
    auto pong = co_await peer.read();
    OSTRELD_CO_ASSERT(pong.has_value());
    EXPECT_EQ(pong->h, hdr(FrameType::Ping, flags::ACK, 0, 7));

    // The test's body runs on a strand of its own: both steps decline.
    std::array<char, 16> buf{};
    boost::system::error_code ec;
    EXPECT_EQ(s->read_some_now(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_EQ(s->write_some_now(asio::buffer("x", 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    const std::string big = pattern_bytes(0, 300 * 1024);
    co_await asio::co_spawn(
        strand,
        [&]() -> awaitable<void> {
          boost::system::error_code e;
          EXPECT_EQ(s->read_some_now(asio::buffer(buf), e), 5u);
          EXPECT_FALSE(e);
          EXPECT_EQ(std::string_view(buf.data(), 5), "hello");
          EXPECT_EQ(s->read_some_now(asio::buffer(buf), e), 0u) << "nothing more is buffered";
          EXPECT_EQ(e, asio::error::would_block);
          // The peer's window (the initial 256 KiB) takes that much of the write, no more.
          EXPECT_EQ(s->write_some_now(asio::buffer(big), e), 256u * 1024);
          EXPECT_FALSE(e);
          EXPECT_EQ(s->write_some_now(asio::buffer(big) + 256 * 1024, e), 0u);
          EXPECT_EQ(e, asio::error::would_block);
          co_return;
        },
        use_awaitable);

    std::string got;
    while (got.size() < 256 * 1024) {
      auto f = co_await peer.read();
      OSTRELD_CO_ASSERT(f.has_value());
      if (f->h.frame_type() != FrameType::Data)
        continue;
      EXPECT_EQ(f->h, hdr(FrameType::Data, 0, 2, 16384));
      got.append(f->payload.begin(), f->payload.end());
    }
    EXPECT_EQ(got, big.substr(0, 256 * 1024));
  });
}

// A stream whose connection runs on a connection thread while its reader runs on the runtime:
// the reader's cancellation, emitted on the reader's side, ends each pending read (and only
// touches the reader's slot there; ThreadSanitizer sees it otherwise).
TEST(Connection, ReadsCancelledFromAnotherThreadThanTheConnectionsEnd) {
  core::ConnectionThreads threads(1);
  run([&threads](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(threads.next());
    RawPeer peer{std::move(b)};
    Endpoint mux(std::move(a), MuxMode::Client);
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2, 0));
    auto s = co_await mux.accept_inbound();
    OSTRELD_CO_ASSERT(s.has_value());
    using namespace asio::experimental::awaitable_operators;
    for (int i = 0; i < 50; ++i) {
      char one = 0;
      asio::steady_timer soon(ex, std::chrono::milliseconds(1));
      auto r = co_await (s->async_read_some(asio::buffer(&one, 1), asio::as_tuple(use_awaitable)) ||
                         soon.async_wait(asio::as_tuple(use_awaitable)));
      EXPECT_EQ(r.index(), 1u) << "a read completed with nothing sent";
    }
    co_await peer.send(hdr(FrameType::Data, 0, 2, 1), "x");
    char got = 0;
    auto [ec, n] =
        co_await asio::async_read(*s, asio::buffer(&got, 1), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, 'x') << "a cancelled read took the byte";
  });
}

// A peer at the far end of a link whose round trip is `rtt`: the engine's credits reach it that
// much later, and so do the answers to its pings; it sends Data on stream 2 as fast as the
// credit it holds allows. It notes the largest credit it ever held, which is the engine's receive
// window at most.
struct LinkPeer {
  LinkPeer(core::DuplexStream pipe, asio::any_io_executor ex, std::chrono::milliseconds r)
      : raw{std::move(pipe)}, wake(ex), rtt(r) {}

  RawPeer raw;
  asio::steady_timer wake;  // the sender's wait for credit or a ping's due time
  std::chrono::milliseconds rtt;
  std::uint64_t credit = 256 * 1024;
  std::uint64_t most_credit = credit;
  std::deque<std::pair<asio::steady_timer::time_point, std::uint32_t>> pings;
  std::deque<std::pair<asio::steady_timer::time_point, std::uint32_t>> credits;
  bool refused = false;
  bool ended = false;

  awaitable<void> read_frames() {
    for (;;) {
      auto f = co_await raw.read(std::chrono::seconds(20));
      if (!f)
        break;
      if (f->h.frame_type() == FrameType::GoAway || f->h.has(flags::RST))
        refused = true;
      if (f->h.frame_type() == FrameType::WindowUpdate && f->h.stream_id == 2)
        credits.emplace_back(asio::steady_timer::clock_type::now() + rtt, f->h.length);
      if (f->h.frame_type() == FrameType::Ping && f->h.has(flags::SYN))
        pings.emplace_back(asio::steady_timer::clock_type::now() + rtt, f->h.length);
      wake.cancel();
    }
    ended = true;
    wake.cancel();
  }

  awaitable<void> send_data(std::uint64_t total) {
    co_await raw.send(hdr(FrameType::WindowUpdate, flags::SYN, 2, 0));
    std::uint64_t sent = 0;
    for (;;) {
      const auto now = asio::steady_timer::clock_type::now();
      while (!credits.empty() && credits.front().first <= now) {
        credit += credits.front().second;
        most_credit = std::max(most_credit, credit);
        credits.pop_front();
      }
      while (!pings.empty() && pings.front().first <= now) {
        co_await raw.send(hdr(FrameType::Ping, flags::ACK, 0, pings.front().second));
        pings.pop_front();
      }
      if (ended || (sent >= total && pings.empty()))
        break;
      if (credit > 0 && sent < total) {
        const std::uint64_t n = std::min<std::uint64_t>({16384, credit, total - sent});
        credit -= n;
        sent += n;
        co_await raw.send(hdr(FrameType::Data, 0, 2, static_cast<std::uint32_t>(n)),
                          std::string(n, 'g'));
        continue;
      }
      auto due = asio::steady_timer::time_point::max();
      if (!pings.empty())
        due = pings.front().first;
      if (!credits.empty())
        due = std::min(due, credits.front().first);
      wake.expires_at(due);
      co_await wake.async_wait(asio::as_tuple(use_awaitable));
    }
  }
};

// A stream's receive window starts at the standard 256 KiB and doubles while its reader keeps up
// with the round trip (half the window used up within two round trips of the last credit), up to
// the per-stream cap and within the connection's budget; a reader slower than that keeps 256 KiB.
// The round trip is the engine's own measure, by pings the peer answers after `rtt`: 20 ms, long
// enough that a reader which keeps up still does so under a sanitizer on a loaded machine.
TEST(Connection, AStreamsReceiveWindowGrowsWhileItsReaderKeepsUp) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;  // the reader's pause after each read of 16 KiB
    std::uint64_t budget;             // the connection's receive budget
    std::uint64_t total;              // bytes the peer sends
    std::uint64_t least, most;        // the largest credit the peer holds, within these
  };
  constexpr std::uint64_t KIB = 1024;
  const Case cases[] = {
      // 256 KiB, 512 KiB, 1 MiB, then 2 MiB, whose credits come 1 MiB and more at a time.
      {"a reader that keeps up", 0ms, 1024 * KIB * KIB, 24 * KIB * KIB, 1024 * KIB + 1, 2048 * KIB},
      {"within a small budget", 0ms, 640 * KIB, 8 * KIB * KIB, 256 * KIB + 1, 512 * KIB},
      // Half a window takes 8 reads, 80 ms, while two round trips are 40 ms.
      {"a reader slower than the round trip", 10ms, 1024 * KIB * KIB, 1024 * KIB, 256 * KIB,
       256 * KIB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(
        [&c](asio::any_io_executor ex) -> awaitable<void> {
          auto [a, b] = core::make_duplex_pipe(ex, 1 << 20);
          auto ours = std::make_shared<core::DuplexStream>(std::move(a));
          auto strand = core::make_strand(ex);
          auto peer = std::make_shared<LinkPeer>(std::move(b), strand, 20ms);
          Config config;
          config.max_connection_receive_window = c.budget;
          Endpoint mux(make_transport(::ostreld::testing::SharedStream<core::DuplexStream>{ours}),
                       MuxMode::Client, config);
          auto frames = core::spawn_on(strand, peer->read_frames());
          auto sender = core::spawn_on(strand, peer->send_data(c.total));
          auto s = co_await mux.accept_inbound();
          OSTRELD_CO_ASSERT(s.has_value());
          std::vector<char> buf(c.pause.count() > 0 ? 16384 : 1 << 20);
          std::uint64_t got = 0;
          while (got < c.total) {
            auto [ec, n] =
                co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
            OSTRELD_CO_ASSERT(!ec);
            got += n;
            if (c.pause.count() > 0) {
              asio::steady_timer pause(ex, c.pause);
              co_await pause.async_wait(asio::as_tuple(use_awaitable));
            }
          }
          co_await sender.join();
          ours->close();  // the end of the connection ends the peer's reads
          co_await frames.join();
          EXPECT_FALSE(peer->refused) << "the engine refused a peer within its credit";
          EXPECT_GE(peer->most_credit, c.least);
          EXPECT_LE(peer->most_credit, c.most);
        },
        std::chrono::seconds(30));
  }
}

// Anonymous resident memory of this process, page by page (smaps_rollup walks the page tables;
// the counters of /proc/self/status lag behind by up to a batch per thread).
std::size_t anonymous_kib() {
  std::istringstream rollup(ostreld::testing::read_file("/proc/self/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Anonymous:"))
      return std::stoul(line.substr(10));
  }
  return 0;
}

// A daemon holds its relay connection open for days with next to nothing on it: what the
// connection reserves for bursts (its read buffer, its outgoing buffers) must stay unwritten,
// and so not resident, until data comes. Connections that carried a little traffic each cost a
// few pages, not their buffers' size.
TEST(Connection, AnIdleConnectionLeavesItsBuffersUnwritten) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator and shadow memory make resident sizes meaningless";
#endif
  // Buffers of this size come from fresh mappings (untouched until written), whatever earlier
  // tests left in the allocator's free lists.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  run([](asio::any_io_executor ex) -> awaitable<void> {
    constexpr std::size_t pairs = 24;
    struct Pair {
      std::unique_ptr<Endpoint> client, server;
      std::optional<Stream> out, in;
    };
    std::vector<Pair> held(pairs);
    const std::size_t before = anonymous_kib();
    for (auto& p : held) {
      auto [a, b] = core::make_duplex_pipe(ex, 4096);
      p.client = std::make_unique<Endpoint>(std::move(a), MuxMode::Client);
      p.server = std::make_unique<Endpoint>(std::move(b), MuxMode::Server);
      auto out = co_await p.client->open_stream();
      OSTRELD_CO_ASSERT(out.has_value());
      p.out.emplace(std::move(*out));
      auto [wec, w] = co_await asio::async_write(*p.out, asio::buffer("hello", 5),
                                                 asio::as_tuple(use_awaitable));
      OSTRELD_CO_ASSERT(!wec);
      auto in = co_await p.server->accept_inbound();
      OSTRELD_CO_ASSERT(in.has_value());
      p.in.emplace(std::move(*in));
      char got[5];
      auto [rec, r] =
          co_await asio::async_read(*p.in, asio::buffer(got), asio::as_tuple(use_awaitable));
      OSTRELD_CO_ASSERT(!rec && std::string_view(got, 5) == "hello");
    }
    const std::size_t after = anonymous_kib();
    // Each connection reserves more than 512 KiB of buffers; 64 KiB each is room for its pages
    // in use, its coroutine frames and the pipe.
    EXPECT_LE(after - std::min(after, before), 2 * pairs * 64)
        << "resident growth for " << 2 * pairs << " idle connections";
  });
}

TEST(Connection, OneReadTakesEveryFrameThatArrivedTogether) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    Endpoint mux(std::move(a), MuxMode::Client);
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2, 0));
    auto s = co_await mux.accept_inbound();
    OSTRELD_CO_ASSERT(s.has_value());
    std::vector<char> buf(128 * 1024);
    auto reader = core::spawn(ex, [](Stream& s, std::vector<char>& buf) -> awaitable<std::size_t> {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      co_return ec ? 0 : n;
    }(*s, buf));
    std::string batch;
    for (char c : {'x', 'y', 'z'}) {
      auto h = encode_header(hdr(FrameType::Data, 0, 2, 16384));
      batch.append(h.begin(), h.end());
      batch.append(16384, c);
    }
    co_await peer.send_raw(batch);
    auto n = co_await reader.join();
    OSTRELD_CO_ASSERT(n.has_value());
    EXPECT_EQ(*n, 3u * 16384);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[16384], 'y');
    EXPECT_EQ(buf[3 * 16384 - 1], 'z');
  });
}

TEST(Connection, WritesStayWithinThePeersWindowInSplitFrames) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    Endpoint mux(std::move(a), MuxMode::Client);
    auto s = co_await mux.open_stream();
    OSTRELD_CO_ASSERT(s.has_value());
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>(i % 253);
    auto writer = core::spawn(ex, [](Stream& s, const std::string& d) -> awaitable<void> {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(d), asio::as_tuple(use_awaitable));
      EXPECT_FALSE(ec);
    }(*s, data));
    std::string got;
    while (got.size() < 256 * 1024) {
      auto f = co_await peer.read();
      OSTRELD_CO_ASSERT(f.has_value());
      if (f->h.frame_type() != FrameType::Data)
        continue;
      EXPECT_LE(f->h.length, 16384u);
      got += f->payload;
    }
    EXPECT_EQ(got.size(), 256u * 1024);
    auto before = co_await peer.barrier(9);
    OSTRELD_CO_ASSERT(before.has_value());
    for (const auto& f : *before)
      EXPECT_NE(f.h.frame_type(), FrameType::Data) << "beyond the window";
    co_await peer.send(hdr(FrameType::WindowUpdate, 0, 1, 100000));
    while (got.size() < data.size()) {
      auto f = co_await peer.read();
      OSTRELD_CO_ASSERT(f.has_value());
      if (f->h.frame_type() == FrameType::Data)
        got += f->payload;
    }
    EXPECT_EQ(got, data);
    (void)co_await writer.join();
  });
}

TEST(Connection, BufferedDataStaysReadableAfterTheConnectionEnds) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    Endpoint mux(std::move(a), MuxMode::Client);
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2, 0));
    co_await peer.send(hdr(FrameType::Data, 0, 2, 8), "buffered");
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 4, 0));
    co_await peer.send(hdr(FrameType::Data, flags::FIN, 4, 4), "done");
    // A half-close: after a full close the engine's first write (an acknowledgement) fails and
    // ends the connection before it has parsed what was sent, as a TCP reset would; which one
    // comes first depends on the threads.
    peer.io.shutdown_send();
    auto s = co_await mux.accept_inbound();
    auto t = co_await mux.accept_inbound();
    OSTRELD_CO_ASSERT(s.has_value() && t.has_value());
    std::array<char, 16> buf{};
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf.data(), n), "buffered");
    // No FIN came for it: the end of the connection is not a clean end of the stream.
    auto [ec2, n2] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    EXPECT_EQ(ec2, asio::error::connection_aborted);
    auto [ec3, n3] = co_await t->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec3);
    EXPECT_EQ(std::string(buf.data(), n3), "done");
    auto [ec4, n4] = co_await t->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    EXPECT_EQ(ec4, asio::error::eof);
    auto [wec, wn] =
        co_await t->async_write_some(asio::buffer("x", 1), asio::as_tuple(use_awaitable));
    EXPECT_EQ(wec, asio::error::broken_pipe);
  });
}

// A stream let go while the peer's side is open is reset, whether or not our FIN went out: the
// peer must not wait for credit nobody gives. One the peer closed gets our FIN if it has not had
// it; one closed both ways in order ends with the two FINs alone.
TEST(Connection, DroppingAStreamClosesOrResetsItTowardThePeer) {
  struct Case {
    const char* name;
    bool peer_fin_first;  // the peer's FIN arrives before ours
    bool our_fin;
    bool peer_fin_after;                  // the peer's FIN arrives after ours
    std::vector<std::uint16_t> expected;  // the flags of our frames on the stream, SYN first
  };
  const Case cases[] = {
      {"open both ways", false, false, false, {flags::SYN, flags::RST}},
      {"our FIN sent, the peer's side open",
       false,
       true,
       false,
       {flags::SYN, flags::FIN, flags::RST}},
      {"the peer's side closed", true, false, false, {flags::SYN, flags::FIN}},
      {"closed both ways, ours first", false, true, true, {flags::SYN, flags::FIN}},
      {"closed both ways, the peer's first", true, true, false, {flags::SYN, flags::FIN}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> awaitable<void> {
      auto [a, b] = core::make_duplex_pipe(ex);
      RawPeer peer{std::move(b)};
      Endpoint mux(std::move(a), MuxMode::Client);
      {
        auto s = co_await mux.open_stream();
        OSTRELD_CO_ASSERT(s.has_value());
        std::array<char, 1> buf{};
        auto peer_fin = [&]() -> awaitable<void> {
          co_await peer.send(hdr(FrameType::WindowUpdate, flags::ACK | flags::FIN, 1, 0));
          auto [ec, n] =
              co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
          EXPECT_EQ(ec, asio::error::eof);
        };
        if (c.peer_fin_first)
          co_await peer_fin();
        if (c.our_fin) {
          auto [ec] = co_await s->async_shutdown(asio::as_tuple(use_awaitable));
          EXPECT_FALSE(ec) << ec.message();
        }
        if (c.peer_fin_after)
          co_await peer_fin();
      }
      auto before = co_await peer.barrier(3);
      OSTRELD_CO_ASSERT(before.has_value());
      std::vector<std::uint16_t> seen;
      for (const auto& f : *before) {
        EXPECT_EQ(f.h, hdr(FrameType::WindowUpdate, f.h.flags, 1, 0));
        seen.push_back(f.h.flags);
      }
      EXPECT_EQ(seen, c.expected);
    });
  }
}

// An inbound stream the peer closed, let go unread: our FIN, as for our own streams.
TEST(Connection, DroppingAnAcceptedStreamThePeerClosedSendsOurFin) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    RawPeer peer{std::move(b)};
    Endpoint mux(std::move(a), MuxMode::Client);
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::SYN, 2, 0));
    co_await peer.send(hdr(FrameType::WindowUpdate, flags::FIN, 2, 0));
    {
      auto t = co_await mux.accept_inbound();
      OSTRELD_CO_ASSERT(t.has_value());
      std::array<char, 1> buf{};
      auto [ec, n] = co_await t->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      EXPECT_EQ(ec, asio::error::eof);
    }
    auto before = co_await peer.barrier(3);
    OSTRELD_CO_ASSERT(before.has_value());
    std::vector<Header> seen;
    for (const auto& f : *before)
      seen.push_back(f.h);
    EXPECT_EQ(seen, (std::vector<Header>{hdr(FrameType::WindowUpdate, flags::ACK, 2, 0),
                                         hdr(FrameType::WindowUpdate, flags::FIN, 2, 0)}));
  });
}

// Seen from a peer that keeps writing, as a relay uploading to a server that answered early: the
// stream we closed and then let go fails its writes at once, past any window, and its reads
// report the reset.
TEST(Connection, APeerWritingToAStreamWeClosedAndLetGoFailsAtOnce) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex);
    Endpoint ours(std::move(a), MuxMode::Client);
    Endpoint theirs(std::move(b), MuxMode::Server);
    auto s = co_await ours.open_stream();
    OSTRELD_CO_ASSERT(s.has_value());
    auto [shut] = co_await s->async_shutdown(asio::as_tuple(use_awaitable));
    EXPECT_FALSE(shut);
    auto t = co_await theirs.accept_inbound();
    OSTRELD_CO_ASSERT(t.has_value());
    std::array<char, 1> one{};
    auto [eof, none] =
        co_await t->async_read_some(asio::buffer(one), asio::as_tuple(use_awaitable));
    EXPECT_EQ(eof, asio::error::eof);

    // More than a window: without the reset the write waits for credit for good.
    const std::string upload(4 * 256 * 1024, 'u');
    auto writing = core::spawn(
        ex, [](Stream& t, const std::string& d) -> awaitable<boost::system::error_code> {
          auto [ec, n] =
              co_await asio::async_write(t, asio::buffer(d), asio::as_tuple(use_awaitable));
          co_return ec;
        }(*t, upload));
    { Stream dropped = std::move(*s); }

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(ex, 5s);
    auto ended = co_await (writing.join() || limit.async_wait(asio::as_tuple(use_awaitable)));
    OSTRELD_CO_ASSERT(ended.index() == 0);  // else the write still waits
    auto written = std::get<0>(ended);
    OSTRELD_CO_ASSERT(written.has_value());
    EXPECT_EQ(*written, asio::error::connection_reset);
    auto [ec, n] = co_await t->async_read_some(asio::buffer(one), asio::as_tuple(use_awaitable));
    EXPECT_EQ(ec, asio::error::connection_reset);
  });
}

}  // namespace
}  // namespace ostreld::yamux
