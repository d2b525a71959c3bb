#pragma once
// Both ends of a tunnel in one process: a client Mux (the daemon's role) and a server Mux (the
// relay's) joined by an in-memory pipe that the test can end at any time.
//
// Header only: the tests that use it link the tunnel library themselves.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/testing/stream_helpers.hpp"
#include "ostreld/tunnel/mux.hpp"

namespace ostreld::testing {

/// Two Muxes over one pipe. `close()` ends the connection under both.
struct MuxPair {
  std::shared_ptr<core::DuplexStream> a, b;
  std::shared_ptr<tunnel::Mux> client, server;

  explicit MuxPair(boost::asio::any_io_executor ex) {
    auto [x, y] = core::make_duplex_pipe(ex);
    a = std::make_shared<core::DuplexStream>(std::move(x));
    b = std::make_shared<core::DuplexStream>(std::move(y));
    client =
        std::make_shared<tunnel::Mux>(SharedStream<core::DuplexStream>{a}, tunnel::MuxMode::Client);
    server =
        std::make_shared<tunnel::Mux>(SharedStream<core::DuplexStream>{b}, tunnel::MuxMode::Server);
  }

  /// Ends both directions of the pipe; the drivers see the end of the connection.
  void close() {
    a->close();
    b->close();
  }

  /// Ends the connection and waits until the client's driver has seen it (its inbound queue
  /// ends; streams still queued there are taken and dropped).
  boost::asio::awaitable<void> close_and_wait() {
    close();
    auto r = co_await client->accept_inbound();
    while (r)
      r = co_await client->accept_inbound();
  }
};

}  // namespace ostreld::testing
