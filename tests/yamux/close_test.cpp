// A closed connection's transport: closed under the connection's last writes when the peer reads
// nothing for the close bound, so no peer can keep a closed connection, or its socket, open.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "endpoint.hpp"
#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/stream_helpers.hpp"
#include "ostreld/yamux/frame.hpp"

namespace ostreld::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

using ::ostreld::testing::bytes_of;
using ::ostreld::testing::hdr;
using ::ostreld::testing::run;

TEST(ConnectionClose, APeerThatReadsNothingCannotHoldAClosedConnectionOpen) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = core::make_duplex_pipe(ex, 4096);
    Config config;
    config.close_bound = 200ms;
    Endpoint ours(std::move(a), MuxMode::Client, config);
    auto s = co_await ours.open_stream();
    OSTRELD_CO_ASSERT(s.has_value());
    // Queued on the connection, far more than the pipe takes: its writer waits on the peer.
    const std::vector<std::uint8_t> data(64 * 1024, 0x5a);
    auto [wec, wn] =
        co_await asio::async_write(*s, asio::buffer(data), asio::as_tuple(use_awaitable));
    OSTRELD_CO_ASSERT(!wec);
    co_await asio::dispatch(asio::bind_executor(ours.connection().strand(), use_awaitable));
    ours.connection().close();
    const auto closed_at = std::chrono::steady_clock::now();

    // The peer writes (a frame for a stream nobody has, whose payload the engine skips) and
    // reads nothing; its writes end once the engine's end of the pipe is closed.
    const std::string header = bytes_of({hdr(FrameType::Data, 0, 99, 0x7fffffffu)});
    auto [hec, hn] =
        co_await asio::async_write(b, asio::buffer(header), asio::as_tuple(use_awaitable));
    OSTRELD_CO_ASSERT(!hec);
    const std::vector<std::uint8_t> filler(1024, 0);
    boost::system::error_code ec;
    while (!ec) {
      auto [e, n] =
          co_await asio::async_write(b, asio::buffer(filler), asio::as_tuple(use_awaitable));
      ec = e;
    }
    const auto took = std::chrono::steady_clock::now() - closed_at;
    EXPECT_EQ(ec, asio::error::broken_pipe);
    EXPECT_GE(took, 150ms) << "closed before its last writes had the bound";
    EXPECT_LT(took, 5s);
  });
}

}  // namespace
}  // namespace ostreld::yamux
