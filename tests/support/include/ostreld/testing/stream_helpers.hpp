#pragma once
// Helpers for tests of the multiplexer: a raw Yamux peer on the far end of an in-memory pipe,
// which sends hand-made frames and reads back exactly what goes over the wire, and the usual
// moves on a multiplexed stream (read to its end, write all, echo, share a transport).
//
// Header only: the tests that use it link the yamux library themselves.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/yamux/connection.hpp"
#include "ostreld/yamux/frame.hpp"

namespace ostreld::testing {

/// One Yamux frame as a raw peer reads it: the header, and the payload of a Data frame.
struct RawFrame {
  yamux::Header h;
  std::string payload;
};

/// A version-0 header.
inline yamux::Header hdr(yamux::FrameType t, std::uint16_t f, std::uint32_t id, std::uint32_t len) {
  return yamux::Header{0, static_cast<std::uint8_t>(t), f, id, len};
}

/// The bytes of `hs`, one header after another.
inline std::string bytes_of(const std::vector<yamux::Header>& hs) {
  std::string out;
  for (const auto& h : hs) {
    auto b = yamux::encode_header(h);
    out.append(b.begin(), b.end());
  }
  return out;
}

/// The far end of a pipe, speaking raw Yamux frames so that tests see exactly what goes over the
/// wire. Reads give up after their `limit`; sends wait for room in the pipe.
struct RawPeer {
  core::DuplexStream io;

  /// Sends `bytes` as they are: frames, or the rest of a frame's payload.
  boost::asio::awaitable<void> send_raw(std::string bytes) {
    co_await boost::asio::async_write(io, boost::asio::buffer(bytes),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  /// Sends one frame: `h`, then `payload` (which may be shorter than `h.length`).
  boost::asio::awaitable<void> send(yamux::Header h, std::string payload = {}) {
    auto b = yamux::encode_header(h);
    co_await send_raw(std::string(b.begin(), b.end()) + payload);
  }

  /// The next frame, or nullopt on end of stream or when nothing arrives within `limit`.
  boost::asio::awaitable<std::optional<RawFrame>> read(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    using namespace boost::asio::experimental::awaitable_operators;
    namespace asio = boost::asio;
    std::array<std::uint8_t, yamux::HEADER_SIZE> b{};
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto r = co_await (asio::async_read(io, asio::buffer(b), asio::as_tuple(asio::use_awaitable)) ||
                       t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0 || std::get<0>(std::get<0>(r)))
      co_return std::nullopt;
    RawFrame f{yamux::decode_header(b.data()), {}};
    if (f.h.frame_type() == yamux::FrameType::Data && f.h.length > 0) {
      f.payload.resize(f.h.length);
      auto [ec, n] = co_await asio::async_read(io, asio::buffer(f.payload),
                                               asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return std::nullopt;
    }
    co_return f;
  }

  /// Reads frames until one matches `pred`; nullopt when the stream ends or stays quiet.
  template <class Pred>
  boost::asio::awaitable<std::optional<RawFrame>> read_until(
      Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    for (;;) {
      auto f = co_await read(limit);
      if (!f || pred(*f))
        co_return f;
    }
  }

  /// Sends a ping and waits for its answer, so that everything sent before it has been
  /// processed; the frames that came before the answer, or nullopt when none came.
  boost::asio::awaitable<std::optional<std::vector<RawFrame>>> barrier(std::uint32_t opaque) {
    co_await send(hdr(yamux::FrameType::Ping, yamux::flags::SYN, 0, opaque));
    std::vector<RawFrame> before;
    for (;;) {
      auto f = co_await read();
      if (!f)
        co_return std::nullopt;
      if (f->h.frame_type() == yamux::FrameType::Ping && f->h.has(yamux::flags::ACK) &&
          f->h.length == opaque) {
        co_return before;
      }
      before.push_back(std::move(*f));
    }
  }
};

/// Reads `s` to its end (or first error) in reads of `chunk` bytes; the bytes read.
inline boost::asio::awaitable<std::string> read_all(yamux::Stream& s, std::size_t chunk = 4096) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    out.append(buf.data(), n);
    if (ec)
      break;
  }
  co_return out;
}

/// Writes all of `data`, expecting no error.
inline boost::asio::awaitable<void> write_all(yamux::Stream& s, const std::string& data) {
  auto [ec, n] = co_await boost::asio::async_write(
      s, boost::asio::buffer(data), boost::asio::as_tuple(boost::asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, data.size());
}

/// Writes all of `data`, then closes the sending direction, expecting no error.
inline boost::asio::awaitable<void> send_and_close(yamux::Stream& s, std::string data) {
  co_await write_all(s, data);
  auto [ec] = co_await s.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
}

/// Sends back everything `s` reads, in reads of `chunk` bytes, until its end; then closes the
/// sending direction. Stops early when a write fails.
inline boost::asio::awaitable<void> echo(yamux::Stream s, std::size_t chunk) {
  namespace asio = boost::asio;
  std::vector<char> buf(chunk);
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec)
        co_return;
    }
    if (ec)
      break;
  }
  co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

/// A byte stream shared with the test, so that the test can still close it after a Mux owns it
/// (two Muxes over one pipe keep each other alive until their transport ends). `S` is a pipe end
/// or a socket.
template <class S>
struct SharedStream {
  std::shared_ptr<S> s;
  using executor_type = typename S::executor_type;
  executor_type get_executor() const { return s->get_executor(); }
  template <class B, class T>
  auto async_read_some(const B& b, T&& t) {
    return s->async_read_some(b, std::forward<T>(t));
  }
  template <class B, class T>
  auto async_write_some(const B& b, T&& t) {
    return s->async_write_some(b, std::forward<T>(t));
  }
  void close() {
    if constexpr (requires(S & x, boost::system::error_code & ec) { x.close(ec); }) {
      boost::system::error_code ec;
      s->close(ec);
    } else {
      s->close();
    }
  }
};

}  // namespace ostreld::testing
