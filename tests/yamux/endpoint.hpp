#pragma once
// The engine's tests drive a connection through this: opening and accepting streams as
// awaitables from any executor, with the engine's own answers.
//
//   Endpoint ours(std::move(pipe_end), MuxMode::Client);
//   auto out = co_await ours.open_stream();    // a stream, or the engine's refusal as text
//   auto in = co_await ours.accept_inbound();  // a stream, or the accept's error code
//
// Destroying it destroys the connection, which closes it with GoAway (normal).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostreld/yamux/connection.hpp"

namespace ostreld::yamux {

class Endpoint {
 public:
  /// Over any Asio async byte stream, owned.
  template <class S>
  requires(!std::is_same_v<std::decay_t<S>, std::unique_ptr<Transport>>)
      Endpoint(S&& stream, MuxMode mode, Config config = {})
      : Endpoint(make_transport(std::forward<S>(stream)), mode, config) {}
  Endpoint(std::unique_ptr<Transport> transport, MuxMode mode, Config config = {})
      : conn_(std::make_shared<Connection>(std::move(transport), mode, config)) {}

  /// Opens a stream on the connection's strand without waiting; a refusal is the engine's text,
  /// or "not ready" while too many of our streams await their acknowledgement.
  boost::asio::awaitable<std::expected<Stream, std::string>> open_stream() const {
    // Named, not a temporary of the awaited expression: GCC 12 destroys such temporaries twice.
    auto open = [](std::shared_ptr<Connection> c)
        -> boost::asio::awaitable<std::expected<Stream, std::string>> {
      auto r = c->poll_new_outbound();
      if (auto* s = std::get_if<Stream>(&r))
        co_return std::move(*s);
      if (auto* e = std::get_if<YamuxError>(&r))
        co_return std::unexpected(e->to_string());
      co_return std::unexpected(std::string("not ready"));
    };
    auto on_strand = open(conn_);
    co_return co_await boost::asio::co_spawn(conn_->strand(), std::move(on_strand),
                                             boost::asio::use_awaitable);
  }

  /// The engine's accept.
  boost::asio::awaitable<std::expected<Stream, boost::system::error_code>> accept_inbound() const {
    auto [ec, s] = co_await conn_->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec)
      co_return std::unexpected(ec);
    co_return std::move(s);
  }

  Connection& connection() const { return *conn_; }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace ostreld::yamux
