#pragma once
// A TCP server on 127.0.0.1 that never gets as far as answering: it accepts each connection,
// writes a fixed greeting to it (nothing, or the first bytes of a TLS record) and then sends
// nothing more, holding the connection until the client leaves. Or a listener whose accept
// queue is full, where a client's connect never completes. Plays the server, control plane or
// proxy that stalls before the reply's head.
//
//     auto peer = SilentPeer::start("");            // accepts, never speaks TLS
//     ... fetch "https://127.0.0.1:" + port ...
//     peer->wait_left(1);                           // the client gave the connection up

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace ostreld::testing {

class SilentPeer {
 public:
  /// Accepts every connection and writes `greeting` to it, then holds it.
  static std::expected<SilentPeer, std::string> start(std::string greeting);
  /// A listener that accepts nothing, its queue filled by a connection of its own: a client's
  /// connect to it never completes.
  static std::expected<SilentPeer, std::string> unreachable();

  SilentPeer(SilentPeer&&) noexcept;
  SilentPeer& operator=(SilentPeer&&) noexcept;
  ~SilentPeer();

  std::uint16_t port() const;

  /// Waits until `n` connections were accepted in all; false at the time-out.
  bool wait_accepted(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Waits until clients closed `n` of the accepted connections in all; false at the time-out.
  bool wait_left(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct State;
  explicit SilentPeer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ostreld::testing
