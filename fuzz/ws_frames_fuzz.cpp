// Feeds one input as the bytes a relay sends after the WebSocket opening handshake and reads the
// byte stream to its end through the client's own RFC 6455 framing (the reader the tunnel runs
// on). Checks what the client sent back meanwhile: every frame final, masked and of a known
// opcode; control frames of at most 125 bytes; our one message first; nothing after a Close.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/tunnel/ws_bytes.hpp"
#include "ostreld/yamux/connection.hpp"

namespace {

namespace asio = boost::asio;
using namespace ostreld;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ws_frames: %s\n", what);
  std::abort();
}

asio::awaitable<void> relay(core::DuplexStream& end, const std::uint8_t* data, std::size_t size,
                            std::vector<std::uint8_t>& sent) {
  (void)co_await asio::async_write(end, asio::buffer(data, size), use_tuple);
  end.shutdown_send();
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await end.async_read_some(asio::buffer(buf), use_tuple);
    sent.insert(sent.end(), buf.data(), buf.data() + n);
    if (ec)
      co_return;
  }
}

asio::awaitable<void> client(core::DuplexStream end) {
  // Small limits keep what one input can make the reader allocate small.
  auto ws = tunnel::WsBytes::over(yamux::make_transport(std::move(end)),
                                  tunnel::WsLimits{.max_message = 1 << 20, .max_frame = 1 << 18});
  (void)co_await ws.async_write_some(asio::buffer("x", 1), use_tuple);
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(buf), use_tuple);
    if (n > buf.size())
      fail("a read handed out more than its buffer");
    if (ec)
      break;
    if (n == 0)
      fail("a read of nothing into room for something");
  }
  auto [again, n] = co_await ws.async_read_some(asio::buffer(buf), use_tuple);
  if (!again || n != 0)
    fail("the stream went on after its end");
  (void)co_await ws.async_shutdown(use_tuple);
}

void check_client_frames(const std::vector<std::uint8_t>& sent) {
  std::size_t at = 0;
  bool first = true;
  bool closed = false;
  while (at < sent.size()) {
    if (closed)
      fail("a frame after the Close");
    if (sent.size() - at < 2)
      fail("a cut frame header");
    const std::uint8_t b0 = sent[at];
    const std::uint8_t b1 = sent[at + 1];
    const std::uint8_t opcode = b0 & 0x0F;
    if ((b0 & 0xF0) != 0x80)
      fail("a frame not final, or with reserved bits");
    if ((b1 & 0x80) == 0)
      fail("an unmasked frame");
    std::uint64_t length = b1 & 0x7F;
    std::size_t header = 2;
    if (length == 126 || length == 127) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (sent.size() - at < 2 + extra)
        fail("a cut frame length");
      length = 0;
      for (std::size_t k = 0; k < extra; ++k)
        length = (length << 8) | sent[at + 2 + k];
      header += extra;
    }
    header += 4;
    if (sent.size() - at < header || sent.size() - at - header < length)
      fail("a cut frame");
    if (first && (opcode != 0x2 || length != 1))
      fail("our message was not the first frame");
    if (!first && opcode != 0x8 && opcode != 0xA)
      fail("a frame other than a Pong or a Close after our message");
    if (opcode >= 0x8 && length > 125)
      fail("a control frame over 125 bytes");
    closed = opcode == 0x8;
    first = false;
    at += header + static_cast<std::size_t>(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto [near, far] = core::make_duplex_pipe(io.get_executor());
  std::vector<std::uint8_t> sent;
  asio::co_spawn(io, client(std::move(near)), asio::detached);
  asio::co_spawn(io, relay(far, data, size, sent), asio::detached);
  io.run();
  check_client_frames(sent);
  return 0;
}
