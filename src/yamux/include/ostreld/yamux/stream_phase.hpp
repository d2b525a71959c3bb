#pragma once
// Where one Yamux stream stands: each direction open or closed by its FIN, and whether the stream
// is still part of its connection and, if not, how it left. Pure: the engine keeps one per stream
// and does what each transition asks of it (a frame to send, the stream to take out of the
// connection); nothing here sends, completes or allocates.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>

namespace ostreld::yamux {

/// A stream's state: our sending direction, the peer's, and the stream's end. The combinations a
/// stream can be in:
///
/// | end       | send      | recv          |                                                  |
/// |-----------|-----------|---------------|--------------------------------------------------|
/// | `Live`    | `Open`    | `Open`        | open both ways (every stream starts here)        |
/// | `Live`    | `FinSent` | `Open`        | we closed our side; the peer may still send      |
/// | `Live`    | `Open`    | `FinReceived` | the peer closed its side; we may still send      |
/// | `Closed`  | `FinSent` | `FinReceived` | both sides closed in order                       |
/// | `Reset`   | any       | any           | reset by either side, or let go while the peer's |
/// |           |           |               | side was open                                    |
/// | `Aborted` | any       | any           | the connection ended first (so not both closed)  |
///
/// A `Live` stream belongs to its connection (its frames are taken in, it gets credit); the others
/// have left it, and their directions no longer change: they still tell a read whether the peer
/// ended its side (end of stream) or not.
class StreamPhase {
 public:
  enum class Send : std::uint8_t { Open, FinSent };
  enum class Recv : std::uint8_t { Open, FinReceived };
  enum class End : std::uint8_t { Live, Closed, Reset, Aborted };

  /// The frame a transition asks the connection to send on the stream.
  enum class Signal : std::uint8_t { None, Fin, Rst };

  /// What a transition asks of the connection: a frame to send, and whether the stream leaves the
  /// connection (it was `Live` and is no more).
  struct Step {
    Signal send = Signal::None;
    bool leaves = false;
    friend constexpr bool operator==(const Step&, const Step&) = default;
  };

  /// A new stream: live, open both ways.
  constexpr StreamPhase() = default;

  /// The phase of these parts; nullopt for a combination no stream can be in (see the table).
  static constexpr std::optional<StreamPhase> of(Send send, Recv recv, End end) {
    const bool both_closed = send == Send::FinSent && recv == Recv::FinReceived;
    if ((end == End::Closed) != both_closed && end != End::Reset)
      return std::nullopt;
    return StreamPhase(send, recv, end);
  }

  constexpr Send send() const { return send_; }
  constexpr Recv recv() const { return recv_; }
  constexpr End end() const { return end_; }
  constexpr bool live() const { return end_ == End::Live; }

  // ---- transitions ----

  /// We close our sending direction: our FIN, and the stream leaves once the peer's side is
  /// closed too. Nothing once our FIN is out or the stream has left (see `shutdown_error`).
  constexpr Step shutdown() {
    if (!live() || send_ == Send::FinSent)
      return {};
    send_ = Send::FinSent;
    return {Signal::Fin, close_if_done()};
  }

  /// The peer's FIN arrived: the stream leaves if ours is out already. A repeated FIN, or one
  /// after the stream left, changes nothing.
  constexpr Step fin_received() {
    if (!live() || recv_ == Recv::FinReceived)
      return {};
    recv_ = Recv::FinReceived;
    return {Signal::None, close_if_done()};
  }

  /// We reset the stream: our RST while it is live. A stream that has left is reset here only
  /// (its unread bytes are dropped), as there is nobody left to tell.
  constexpr Step reset() { return end_with_reset(Signal::Rst); }

  /// The peer's RST arrived.
  constexpr Step rst_received() { return end_with_reset(Signal::None); }

  /// The stream's handle let it go. While the peer's side is open, the peer must learn at once
  /// that nobody reads any more, or its writes would wait for credit that never comes: our RST.
  /// Once the peer has closed its side: our FIN, and the stream is closed in order.
  constexpr Step release() {
    if (!live())
      return {};
    if (recv_ == Recv::Open)
      return end_with_reset(Signal::Rst);
    send_ = Send::FinSent;
    end_ = End::Closed;
    return {Signal::Fin, true};
  }

  /// The connection ended. The stream leaves with every other one.
  constexpr Step connection_closed() {
    if (!live())
      return {};
    end_ = End::Aborted;
    return {Signal::None, true};
  }

  // ---- what the stream's operations find ----

  /// Why a write fails now; none while it may go on.
  boost::system::error_code write_error() const {
    if (end_ == End::Reset)
      return asio_error(boost::asio::error::connection_reset);
    if (send_ == Send::FinSent)
      return asio_error(boost::asio::error::shut_down);
    if (end_ == End::Aborted)
      return asio_error(boost::asio::error::broken_pipe);
    return {};
  }

  /// Why closing our side fails now; none when our FIN goes out or already went.
  boost::system::error_code shutdown_error() const {
    if (end_ == End::Reset)
      return asio_error(boost::asio::error::connection_reset);
    if (end_ == End::Aborted && send_ == Send::Open)
      return asio_error(boost::asio::error::broken_pipe);
    return {};
  }

  /// How a read that finds no buffered bytes ends: a reset, the end of the stream (the peer's
  /// FIN), the connection's end without the peer's FIN; none while it must wait for bytes.
  boost::system::error_code read_end() const {
    if (end_ == End::Reset)
      return asio_error(boost::asio::error::connection_reset);
    if (recv_ == Recv::FinReceived)
      return asio_error(boost::asio::error::eof);
    if (end_ == End::Aborted)
      return asio_error(boost::asio::error::connection_aborted);
    return {};
  }

  /// Whether the peer may be given credit: it may still send.
  constexpr bool takes_credit() const { return live() && recv_ == Recv::Open; }

  /// Whether bytes of a frame already under way are kept for reading: not after a reset or the
  /// connection's end, which drop what is unread.
  constexpr bool keeps_data() const { return end_ == End::Live || end_ == End::Closed; }

  friend constexpr bool operator==(const StreamPhase&, const StreamPhase&) = default;

 private:
  constexpr StreamPhase(Send send, Recv recv, End end) : send_(send), recv_(recv), end_(end) {}

  constexpr bool close_if_done() {
    if (send_ != Send::FinSent || recv_ != Recv::FinReceived)
      return false;
    end_ = End::Closed;
    return true;
  }

  constexpr Step end_with_reset(Signal signal) {
    if (end_ == End::Reset)
      return {};
    const bool was_live = live();
    end_ = End::Reset;
    return was_live ? Step{signal, true} : Step{};
  }

  static boost::system::error_code asio_error(boost::asio::error::basic_errors e) {
    return boost::asio::error::make_error_code(e);
  }
  static boost::system::error_code asio_error(boost::asio::error::misc_errors e) {
    return boost::asio::error::make_error_code(e);
  }

  Send send_ = Send::Open;
  Recv recv_ = Recv::Open;
  End end_ = End::Live;
};

}  // namespace ostreld::yamux
