// Feeds one input as the byte stream a client peer sends to a server-role connection, reads
// everything the connection answers, and checks the answer: a GoAway for a protocol error is the
// last frame, and the transport ends right after it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/yamux/connection.hpp"
#include "ostreld/yamux/frame.hpp"

namespace {

namespace asio = boost::asio;
using namespace ostreld;
using asio::awaitable;
using asio::use_awaitable;

// Reads a stream to its end, so data frames exercise the receive path and window updates.
awaitable<void> drain(yamux::Stream s) {
  std::vector<char> buf(4096);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec)
      break;
  }
}

// Takes inbound streams until the connection ends; runs on the connection's strand.
awaitable<void> accept_all(std::shared_ptr<yamux::Connection> conn) {
  for (int taken = 0;;) {
    auto [ec, s] = co_await conn->async_accept(asio::as_tuple(use_awaitable));
    if (ec)
      break;
    // Keep a few reading; the rest are dropped at once, which resets them.
    if (++taken <= 8)
      asio::co_spawn(conn->strand(), drain(std::move(s)), asio::detached);
  }
}

struct Checker {
  bool goaway_error = false;
  bool after_goaway = false;
  yamux::ParseAction on_header(const yamux::Header& h) {
    if (goaway_error)
      after_goaway = true;
    if (h.frame_type() == yamux::FrameType::GoAway && h.length != 0)
      goaway_error = true;
    return yamux::ParseAction::Continue;
  }
  yamux::ParseAction on_payload(std::span<const std::uint8_t>) {
    return yamux::ParseAction::Continue;
  }
  yamux::ParseAction on_frame_end() { return yamux::ParseAction::Continue; }
  void on_error(yamux::HeaderError) {
    std::fprintf(stderr, "the connection wrote an invalid frame\n");
    std::abort();
  }
};

awaitable<void> peer(core::DuplexStream& end, std::span<const std::uint8_t> input) {
  auto ex = co_await asio::this_coro::executor;
  // Write the input while reading the answer, so neither direction can block the other.
  asio::co_spawn(
      ex,
      [](core::DuplexStream& end, std::span<const std::uint8_t> input) -> awaitable<void> {
        co_await asio::async_write(end, asio::buffer(input.data(), input.size()),
                                   asio::as_tuple(use_awaitable));
        end.shutdown_send();
      }(end, input),
      asio::detached);
  Checker check;
  yamux::YamuxFrameParser parser;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await end.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (n > 0)
      parser.feed(std::span<const std::uint8_t>(buf.data(), n), check);
    if (ec)
      break;
  }
  if (check.after_goaway) {
    std::fprintf(stderr, "frames followed a protocol-error GoAway\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto [ours, theirs] = core::make_duplex_pipe(io.get_executor());
  auto conn = std::make_shared<yamux::Connection>(yamux::make_transport(std::move(ours)),
                                                  yamux::MuxMode::Server);
  asio::co_spawn(conn->strand(), accept_all(conn), asio::detached);
  asio::co_spawn(io, peer(theirs, std::span<const std::uint8_t>(data, size)), asio::detached);
  io.run();
  return 0;
}
