/*
 * Exercises the length-prefixed frame transport. write_frame puts a four-byte big-endian length
 * before each encoded frame, and read_frame takes one frame back: an empty optional for an end
 * before any frame, an Io error for an end inside one, and a Proto error for bad lengths or
 * bodies. Both sides enforce an inclusive 16 MiB cap that is checked before any body byte moves.
 * The tests run over TestStream with split reads and writes and injected failures, over the two
 * halves from split, over a stream whose reads bring nothing, and over multiplexer streams to
 * bound memory use.
 */
#include "ostreld/tunnel/frame_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/go_relay.hpp"
#include "ostreld/testing/mux_pair.hpp"
#include "ostreld/testing/stream_frames.hpp"
#include "ostreld/testing/test_stream.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
using testing::run;
using testing::stream_frame;
using testing::TestStream;
using wsproto::Frame;
using wsproto::FrameKind;

// Builds a Data frame on the given stream number, with the bytes of payload as its body.
Frame data_frame(std::uint32_t stream, std::string_view payload) {
  return Frame{{stream, FrameKind::Data},
               std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

using ReadResult = std::expected<std::optional<Frame>, TunnelError>;
using WriteResult = std::expected<void, TunnelError>;

TEST(WriteFrame, WritesTheLengthBigEndianThenTheEncodedFrame) {
  asio::io_context io;
  TestStream s(io.get_executor());
  auto r = run(io, write_frame(s, data_frame(7, "hi")));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().to_string();
  // The prefix 0x20 is 32. That is four bytes holding 26 (lowest byte first), then the 26-byte
  // JSON header, then the two payload bytes.
  const std::string expected = std::string("\0\0\0\x20", 4) + std::string("\x1a\0\0\0", 4) +
                               R"({"stream":7,"kind":"data"})" + "hi";
  EXPECT_EQ(s.output(), expected);
}

TEST(ReadFrame, EverySplitOfTheInputAcrossReads) {
  const Frame a = data_frame(7, "hi");
  const Frame b{{0, FrameKind::Event}, {}};
  const std::string input = stream_frame(a) + stream_frame(b);
  // k runs from one byte per read up to the whole input at once, so every boundary of both frames
  // falls between two reads for some k.
  for (std::size_t k = 1; k <= input.size(); ++k) {
    asio::io_context io;
    TestStream s(io.get_executor(), input);
    s.set_read_size(k);
    for (const Frame* want : {&a, &b}) {
      auto r = run(io, read_frame(s));
      ASSERT_TRUE(r.has_value()) << k;
      ASSERT_TRUE(r->has_value()) << k << ": " << r->error().to_string();
      ASSERT_TRUE(r->value().has_value()) << k;
      EXPECT_EQ(*r->value(), *want) << k;
    }
    // After both frames the stream ends on a frame boundary. That reads as success holding no
    // frame, not as an error.
    auto end = run(io, read_frame(s));
    ASSERT_TRUE(end.has_value());
    ASSERT_TRUE(end->has_value());
    EXPECT_FALSE(end->value().has_value()) << k;
  }
}

TEST(ReadFrame, EndsOfTheStream) {
  const std::string frame = stream_frame(data_frame(1, "abc"));
  struct Case {
    std::string input;
    std::optional<std::string> error;  // nullopt: the read gives none
  };
  // Fewer than four bytes is a clean end, and once the full length is in, an end before the body
  // is early eof. A zero length fails because the body cannot hold the four-byte inner length, and
  // length 2 holds only part of it. Length 5 announces a 2-byte header but brings 1 byte, so 4 + 2
  // = 6 are needed. Length 5 with the one-byte header x fails JSON parsing.
  const Case cases[] = {
      {"", std::nullopt},
      {frame.substr(0, 1), std::nullopt},
      {frame.substr(0, 2), std::nullopt},
      {frame.substr(0, 3), std::nullopt},
      {frame.substr(0, 4), "io error: early eof"},
      {frame.substr(0, frame.size() - 1), "io error: early eof"},
      {std::string(4, '\0'), "wsproto error: truncated frame: need 4 bytes, have 0"},
      {std::string("\0\0\0\x02\x01\x00", 6),
       "wsproto error: truncated frame: need 4 bytes, have 2"},
      {std::string("\0\0\0\x05\x02\0\0\0{", 9),
       "wsproto error: truncated frame: need 6 bytes, have 5"},
      {std::string("\0\0\0\x05\x01\0\0\0x", 9),
       "wsproto error: serialization error: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // Each case runs once at one byte per read and once all at once, so the outcome cannot depend
    // on how the reads split.
    for (std::size_t k : {1u, 1000u}) {
      asio::io_context io;
      TestStream s(io.get_executor(), c.input);
      s.set_read_size(k);
      auto r = run(io, read_frame(s));
      ASSERT_TRUE(r.has_value());
      if (!c.error) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_FALSE(r->value().has_value());
      } else {
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().to_string(), *c.error);
      }
    }
  }
}

TEST(ReadFrame, CapIsInclusiveAndAnOverlongLengthReadsNoFurther) {
  constexpr std::size_t cap = 16777216;
  Frame big = data_frame(1, "");
  // Four bytes of inner length, the 26-byte header and this payload make a body of exactly cap
  // bytes, the largest one accepted.
  big.payload.assign(cap - 4 - 26, 0x5a);
  const std::string input = stream_frame(big);
  ASSERT_EQ(input.size(), 4 + cap);
  {
    asio::io_context io;
    TestStream s(io.get_executor(), input);
    auto r = run(io, read_frame(s));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().to_string();
    EXPECT_EQ(*r->value(), big);
  }
  {
    asio::io_context io;
    // The prefix 0x01000001 is one above the cap, so the length alone fails the read.
    TestStream s(io.get_executor(), std::string("\x01\x00\x00\x01rest", 8));
    auto r = run(io, read_frame(s));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().to_string(), "wsproto error: frame exceeds stream cap");
    EXPECT_EQ(r->error().debug(), R"(Proto("frame exceeds stream cap"))");
    // The body was not touched.
    std::string rest(8, '\0');
    // The four bytes after the prefix are still in the stream, which shows read_frame rejected the
    // length without consuming any of the body.
    auto [ec, n] =
        run(io, s.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable))).value();
    EXPECT_FALSE(ec);
    EXPECT_EQ(rest.substr(0, n), "rest");
  }
}

TEST(WriteFrame, CapIsInclusiveAndAnOverlongFrameWritesNothing) {
  constexpr std::size_t cap = 16777216;
  for (std::size_t encoded : {cap, cap + 1}) {
    Frame f = data_frame(1, "");
    // encoded is the body size after the prefix: inner length, 26-byte header and payload. Exactly
    // cap passes and cap + 1 is refused.
    f.payload.assign(encoded - 4 - 26, 1);
    asio::io_context io;
    TestStream s(io.get_executor());
    auto r = run(io, write_frame(s, f));
    ASSERT_TRUE(r.has_value());
    if (encoded == cap) {
      ASSERT_TRUE(r->has_value()) << r->error().to_string();
      EXPECT_EQ(s.output().size(), 4 + cap);
      // The prefix is the cap, 0x01000000, written big-endian.
      EXPECT_EQ(s.output().substr(0, 4), std::string("\x01\x00\x00\x00", 4));
    } else {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().to_string(), "wsproto error: frame exceeds stream cap");
      // An overlong frame is refused before the stream sees a single write call.
      EXPECT_EQ(s.writes(), 0u);
      EXPECT_TRUE(s.output().empty());
    }
  }
}

TEST(WriteFrame, LengthChecks) {
  // The write check has three outcomes by size. Anything up to the cap passes. Anything above the
  // cap up to 4294967295 fails as over the cap. 4294967296, which is 2^32, no longer fits the
  // 32-bit prefix and gets its own message. The read check uses the same inclusive bound.
  EXPECT_TRUE(check_write_length(16777216).has_value());
  EXPECT_EQ(check_write_length(16777217).error().to_string(),
            "wsproto error: frame exceeds stream cap");
  EXPECT_EQ(check_write_length(4294967295u).error().to_string(),
            "wsproto error: frame exceeds stream cap");
  EXPECT_EQ(check_write_length(4294967296u).error().to_string(),
            "wsproto error: frame too large to length-prefix");
  // The text lengths, 32 and 24, pin the bare messages, which do not include the "wsproto error: "
  // prefix.
  EXPECT_EQ(check_write_length(4294967296u).error().text().size(), 32u);
  EXPECT_EQ(check_read_length(16777217).error().text().size(), 24u);
  EXPECT_TRUE(check_read_length(16777216).has_value());
}

TEST(WriteFrame, AWriterThatAcceptsNothingFailsWithWriteZero) {
  asio::io_context io;
  TestStream s(io.get_executor());
  // A writer that accepts zero bytes makes write_frame finish with a WriteZero Io error instead of
  // hanging on the empty writes.
  s.set_write_size(0);
  auto r = run(io, write_frame(s, data_frame(1, "x")));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().to_string(), "io error: write zero");
  EXPECT_EQ(r->error().debug(), "Io(Kind(WriteZero))");
}

TEST(WriteFrame, ShortWritesOfEverySizeStillWriteTheWholeFrame) {
  const Frame f = data_frame(3, "payload");
  const std::string expected = stream_frame(f);
  // Every write size from one byte up to the whole frame must still produce the exact byte
  // sequence, so write_frame has to keep writing after partial writes.
  for (std::size_t k = 1; k <= expected.size(); ++k) {
    asio::io_context io;
    TestStream s(io.get_executor());
    s.set_write_size(k);
    auto r = run(io, write_frame(s, f));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << k << ": " << r->error().to_string();
    EXPECT_EQ(s.output(), expected) << k;
  }
}

TEST(FrameIo, EveryFailingOperationIsAnIoError) {
  // Fail the Nth operation for N = 1, 2, ... until the exchange goes through.
  const Frame f = data_frame(9, "abcdef");
  const auto reset = make_error_code(asio::error::connection_reset);
  bool done = false;
  // Five-byte writes and three-byte reads make the exchange take many operations, so successive
  // values of n land on different writes and reads. The bound of 100 stops the loop if the
  // exchange never succeeds.
  for (std::size_t n = 1; !done && n < 100; ++n) {
    asio::io_context io;
    auto [a, b] = TestStream::make_pair(io.get_executor());
    a.set_write_size(5);
    b.set_read_size(3);
    // Both ends fail their nth operation. Whichever side reaches it first, the failure must
    // surface as the injected reset, as an Io error with the OS text.
    a.fail_op_at(n, reset);
    b.fail_op_at(n, reset);
    auto w = run(io, write_frame(a, f));
    ASSERT_TRUE(w.has_value());
    if (!w->has_value()) {
      EXPECT_EQ(w->error().to_string(), "io error: Connection reset by peer (os error 104)");
      continue;
    }
    // Ending a's sending direction lets any read on b that wants more than was written see the end
    // instead of waiting.
    a.shutdown_send();
    auto r = run(io, read_frame(b));
    ASSERT_TRUE(r.has_value());
    if (!r->has_value()) {
      EXPECT_EQ(r->error().kind(), TunnelError::Kind::Io);
      EXPECT_EQ(r->error().to_string(), "io error: Connection reset by peer (os error 104)");
      continue;
    }
    ASSERT_TRUE(r->value().has_value());
    EXPECT_EQ(*r->value(), f);
    done = true;
  }
  EXPECT_TRUE(done);
}

TEST(FrameIo, SplitHalvesInterleaveWhileAReadWaits) {
  asio::io_context io;
  auto [a, b] = TestStream::make_pair(io.get_executor());
  // split gives a read half and a write half over one stream, and each must make progress while
  // the other is suspended.
  auto [reader, writer] = split(std::move(a));
  std::optional<ReadResult> got;
  // The read half waits for a frame that only comes after the write half's frame was
  // answered; a lock held across the wait would stall the write.
  auto reading = [&, &reader = reader]() -> asio::awaitable<void> {
    got = co_await read_frame(reader);
  };
  // The write half sends ping, b reads it and answers pong. Pong is the frame the read half has
  // been waiting for since the start.
  auto writing = [&, &writer = writer, &b = b]() -> asio::awaitable<void> {
    auto w = co_await write_frame(writer, data_frame(1, "ping"));
    EXPECT_TRUE(w.has_value());
    auto seen = co_await read_frame(b);
    EXPECT_TRUE(seen.has_value() && seen->has_value());
    auto back = co_await write_frame(b, data_frame(1, "pong"));
    EXPECT_TRUE(back.has_value());
  };
  using namespace asio::experimental::awaitable_operators;
  // The ten-second limit turns a stall between the two halves into a failed assertion rather than
  // a hung test.
  ASSERT_TRUE(run(
      io, [&]() -> asio::awaitable<void> { co_await (reading() && writing()); }(),
      std::chrono::seconds(10)));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().to_string();
  ASSERT_TRUE(got->value().has_value());
  EXPECT_EQ(*got->value(), data_frame(1, "pong"));
}

TEST(FrameIo, SplitHalvesCarryFramesBothWaysUnderThreads) {
  asio::io_context io;
  auto [a, b] = TestStream::make_pair(io.get_executor());
  // Seven-byte reads on a and five-byte writes on b spread every frame over several operations, so
  // the two halves interleave often.
  a.set_read_size(7);
  b.set_write_size(5);
  auto [reader, writer] = split(std::move(a));
  constexpr int FRAMES = 200;
  int received = 0;
  int echoed = 0;
  // The write half sends frames 0 to 199, each on stream i with the digits of i as its body.
  asio::co_spawn(
      io,
      [&, &writer = writer]() -> asio::awaitable<void> {
        for (int i = 0; i < FRAMES; ++i) {
          auto w = co_await write_frame(writer, data_frame(i, std::to_string(i)));
          if (!w)
            co_return;
        }
      },
      asio::detached);
  // b echoes each frame back unchanged and stops after the 200th.
  asio::co_spawn(
      io,
      [&, &b = b]() -> asio::awaitable<void> {
        for (;;) {
          auto f = co_await read_frame(b);
          if (!f || !*f)
            co_return;
          if (!(co_await write_frame(b, **f)))
            co_return;
          if (++echoed == FRAMES)
            co_return;
        }
      },
      asio::detached);
  // The read half must get the echoes in the order they were sent, with none lost or duplicated.
  asio::co_spawn(
      io,
      [&, &reader = reader]() -> asio::awaitable<void> {
        for (int i = 0; i < FRAMES; ++i) {
          auto f = co_await read_frame(reader);
          if (!f || !*f)
            co_return;
          EXPECT_EQ(**f, data_frame(i, std::to_string(i)));
          ++received;
        }
      },
      asio::detached);
  std::vector<std::thread> threads;
  // Four threads run the same context, so handlers of the two halves may run at the same time.
  // Each thread stops after ten seconds at most.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] { io.run_for(std::chrono::seconds(10)); });
  io.run_for(std::chrono::seconds(10));
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(received, FRAMES);
  EXPECT_EQ(echoed, FRAMES);
}

// A stream whose reads give `prefix` and then complete with nothing and no error.
struct SilentStream {
  using executor_type = asio::any_io_executor;
  // Reads drain prefix; once it is empty, every read completes with zero bytes and no error.
  executor_type ex;
  std::string prefix;
  executor_type get_executor() const { return ex; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // Copies as much of prefix as the buffers take and drops those bytes from prefix.
          const std::size_t n = asio::buffer_copy(b, asio::buffer(prefix));
          prefix.erase(0, n);
          // The completion is posted to the executor rather than called inside the initiation.
          asio::post(ex, [h = std::move(handler), n]() mutable {
            std::move(h)(boost::system::error_code(), n);
          });
        },
        token, buffers);
  }
};

TEST(ReadFrame, AReadOfNothingIsTheEndOfTheStream) {
  asio::io_context io;
  // Two bytes stop inside the length prefix, so a zero-byte read there counts as a clean end.
  SilentStream before{io.get_executor(), std::string("\0\0", 2)};
  auto none = run(io, read_frame(before));
  ASSERT_TRUE(none.has_value() && none->has_value());
  EXPECT_FALSE(none->value().has_value());
  // A full prefix announcing 9 bytes is followed by one body byte. The zero-byte read inside the
  // body is early eof.
  SilentStream inside{io.get_executor(), std::string("\0\0\0\x09{", 5)};
  auto early = run(io, read_frame(inside));
  ASSERT_TRUE(early.has_value());
  ASSERT_FALSE(early->has_value());
  EXPECT_EQ(early->error().to_string(), "io error: early eof");
}

// A read that loses a race and is cancelled must take none of the later bytes, so the next read
// gets the whole following frame.
TEST(FrameIo, AnAbandonedWaitingReadTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [a, b] = TestStream::make_pair(io.get_executor());
  asio::steady_timer timer(io, std::chrono::milliseconds(1));
  auto raced = run(io, [&]() -> asio::awaitable<bool> {
    auto r = co_await (read_frame(b) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer's branch: the timer finished first, and the pending read was cancelled.
    co_return r.index() == 1;
  }());
  ASSERT_TRUE(raced.has_value());
  EXPECT_TRUE(*raced) << "the timer ends the race, the read is cancelled";
  auto w = run(io, write_frame(a, data_frame(2, "after")));
  ASSERT_TRUE(w.has_value() && w->has_value());
  auto r = run(io, read_frame(b));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().to_string();
  ASSERT_TRUE(r->value().has_value());
  EXPECT_EQ(*r->value(), data_frame(2, "after"));
}

TEST(TestStreamFaults, FailuresAndEnds) {
  asio::io_context io;
  auto [a, b] = TestStream::make_pair(io.get_executor());
  // b's second read fails with connection_aborted.
  b.fail_read_at(2, asio::error::connection_aborted);
  auto w = run(io, write_frame(a, data_frame(1, "x")));
  ASSERT_TRUE(w.has_value() && w->has_value());
  // With two-byte reads, the four-byte prefix takes two reads. The failure therefore lands inside
  // the prefix, and read_frame stops there after two reads.
  b.set_read_size(2);
  auto r = run(io, read_frame(b));  // the second read (the rest of the length) fails
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().source()->kind(), core::IoErrorKind::ConnectionAborted);
  EXPECT_EQ(b.reads(), 2u);
  // After the sender shuts down, reads see the end once the bytes are gone and writes toward
  // it fail.
  a.shutdown_send();
  auto w2 = run(io, write_frame(a, data_frame(1, "y")));
  ASSERT_TRUE(w2.has_value());
  ASSERT_FALSE(w2->has_value());
  // The failing write keeps its IoError as the source, here of kind BrokenPipe.
  EXPECT_EQ(w2->error().source()->kind(), core::IoErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace ostreld::tunnel

namespace ostreld::tunnel {
namespace {

// A relay that opens streams and announces the largest frame on each, then sends nothing more:
// what the daemon holds for those frames is what arrived, not what was announced. One thread,
// turned until nothing is left to do, so the readers are certainly waiting when it is measured.
TEST(ReadFrame, AnnouncedLengthsCostNothingUntilTheirBytesArrive) {
  asio::io_context io;
  // Runs ready handlers on this one thread until none is left. restart clears the stopped state
  // that an earlier poll leaves once the context runs out of work.
  auto settle = [&io] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  constexpr int STREAMS = 24;  // announced: 384 MiB
  testing::MuxPair pair(io.get_executor());
  // The connection ends before the context goes (whichever assertion ends the test): the
  // drivers and reads waiting on it hold their streams, and would otherwise be left behind.
  struct CloseAtEnd {
    testing::MuxPair& pair;
    std::function<void()> settle;
    // Closing the pair and then settling lets the waiting reads and drivers finish while io still
    // exists.
    ~CloseAtEnd() {
      pair.close();
      settle();
    }
  } close_at_end{pair, settle};
  std::vector<MuxStream> relay_side;
  std::vector<MuxStream> daemon_side;
  // For each of the 24 streams, the relay side opens it and writes one byte, and the daemon side
  // accepts it.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < STREAMS; ++i) {
          auto out = co_await pair.server->open_stream();
          if (!out)
            co_return;
          relay_side.push_back(std::move(*out));
          // The stream reaches the daemon with its first bytes.
          co_await asio::async_write(relay_side.back(), asio::buffer("\x01", 1),
                                     asio::as_tuple(asio::use_awaitable));
          auto in = co_await pair.client->accept_inbound();
          if (!in)
            co_return;
          daemon_side.push_back(std::move(*in));
        }
      },
      asio::detached);
  settle();
  // Every open and accept must have finished within the settle; an early return would leave fewer
  // streams.
  ASSERT_EQ(daemon_side.size(), std::size_t{STREAMS});
  std::vector<std::optional<ReadResult>> results(STREAMS);
  // Each read takes the byte 0x01 as the first byte of its length prefix and then waits for the
  // rest.
  for (int i = 0; i < STREAMS; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          results[i].emplace(co_await read_frame(daemon_side[i]));
        },
        asio::detached);
  }
  settle();
  // Resident memory in KiB while every read waits and no length is complete yet.
  const std::size_t base_rss = testing::figures_of(getpid()).rss_kib;
  // The first byte sent above and three more: 0x01000000, the cap.
  for (auto& s : relay_side) {
    asio::co_spawn(
        io,
        [&s]() -> asio::awaitable<void> {
          // These three zero bytes complete the prefix 0x01000000, the cap.
          co_await asio::async_write(s, asio::buffer(std::string(3, '\0')),
                                     asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  }
  settle();
  const std::size_t rss = testing::figures_of(getpid()).rss_kib;
  // No read may have finished: each has a full 16 MiB length but no body bytes.
  for (const auto& r : results)
    EXPECT_FALSE(r.has_value()) << "a frame ended before its body came";
  // Twenty-four 16 MiB lengths are announced, yet resident memory may grow by at most 8 MiB.
  // read_frame therefore must not reserve the announced length before the bytes arrive.
  EXPECT_LE(rss, base_rss + 8 * 1024) << "rss " << base_rss << " KiB -> " << rss << " KiB";

  // The relay goes on: one frame arrives whole, the others end inside their bodies.
  const std::string header = R"({"stream":1,"kind":"data"})";
  // The body for the first stream is inner length 26, the header, then p bytes up to
  // STREAM_FRAME_CAP, so it matches the announced length exactly.
  std::string rest = std::string("\x1a\0\0\0", 4) + header;
  rest.resize(STREAM_FRAME_CAP, 'p');
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(relay_side[0], asio::buffer(rest),
                                   asio::as_tuple(asio::use_awaitable));
        // The other streams end their sending direction inside the body, so their reads end with
        // early eof.
        for (int i = 1; i < STREAMS; ++i)
          co_await relay_side[i].async_shutdown(asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  settle();
  ASSERT_TRUE(results[0].has_value());
  ASSERT_TRUE(results[0]->has_value()) << (*results[0]).error().to_string();
  ASSERT_TRUE(results[0]->value().has_value());
  // The payload is what remains of the cap after the four-byte inner length and the header.
  EXPECT_EQ(results[0]->value()->payload.size(), STREAM_FRAME_CAP - 4 - header.size());
  for (int i = 1; i < STREAMS; ++i) {
    ASSERT_TRUE(results[i].has_value());
    ASSERT_FALSE(results[i]->has_value());
    EXPECT_EQ(results[i]->error().to_string(), "io error: early eof");
  }
}

}  // namespace
}  // namespace ostreld::tunnel
