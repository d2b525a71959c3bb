#pragma once
// The receiving half of the WebSocket framing as a state machine over a read-ahead buffer: it
// takes frames apart with `ws::read_header`, assembles data messages and hands out the bytes of
// binary ones, and says what it needs next. No I/O: its owner reads the connection into the room
// it names and reports what arrived.
//
//   for (;;) {
//     auto s = reader.step(out);
//     if (s.kind == WsReader::Kind::read)      // read the connection into s.into, then
//       reader.arrived(s, n);                   // ... and step again
//     else if (s.kind == WsReader::Kind::control)  // answer the Ping or Close, step again
//     else break;                               // served, end or failed
//   }

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ostreld/tunnel/ws_frame.hpp"

namespace ostreld::tunnel {

/// An allocator whose construction without a value leaves a byte as it is: the outgoing buffer
/// and an incoming message grow by what is written over at once, so zeroing them first would be
/// wasted work on the connection's thread.
template <class T>
struct OverwriteAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = OverwriteAllocator<U>;
  };
  OverwriteAllocator() = default;
  template <class U>
  explicit OverwriteAllocator(const OverwriteAllocator<U>& /*other*/) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using OverwrittenBytes = std::vector<std::uint8_t, OverwriteAllocator<std::uint8_t>>;

class WsReader {
 public:
  /// A data frame whose payload is short of this many bytes is waited for in the read-ahead; the
  /// rest of a longer one is read straight into its message.
  static constexpr std::size_t READ_AHEAD = 64 * 1024;

  enum class Kind { served, read, control, end, failed };

  /// What a read does next.
  struct Step {
    Kind kind = Kind::served;
    /// served: the count of bytes handed out.
    std::size_t n = 0;
    /// read: where the connection's next bytes go: room behind the read-ahead, or the payload of
    /// the frame at hand in place (`into_payload`).
    std::span<std::uint8_t> into;
    bool into_payload = false;
    /// control: a Ping, or a valid Close (the stream has ended), with its payload (valid until
    /// the next call).
    std::uint8_t opcode = 0;
    std::span<const std::uint8_t> payload;
    /// failed: the rule a frame broke (the stream has ended).
    WsErrc error = WsErrc::reserved_bits;
  };

  explicit WsReader(WsLimits limits) : limits_(limits) {}

  /// Takes frames from the read-ahead until `out` is served (at least one byte, or none for an
  /// empty `out`), the connection must be read, or a Ping or a Close is to be answered. Skips
  /// text messages, empty binary messages and Pongs. After a Close or a broken rule (or `end`),
  /// every step is `end`.
  Step step(std::span<std::uint8_t> out);

  /// Takes the `n` bytes a read for `s` brought.
  void arrived(const Step& s, std::size_t n);

  /// Bytes that came before the first frame (after the opening handshake).
  void preload(std::vector<std::uint8_t> bytes);

  /// Ends the stream (the connection failed).
  void end() { ended_ = true; }

  /// Bytes of the current message not yet handed out.
  std::size_t buffered() const { return at_hand_.size() - pos_; }

 private:
  Step failed(WsErrc e);
  Step wait_for(std::size_t total);
  bool take_payload(Step& next);
  std::size_t available() const { return rend_ - rbegin_; }

  WsLimits limits_;
  // Read-ahead of connection bytes, [rbegin_, rend_) unread.
  std::vector<std::uint8_t> rbuf_;
  std::size_t rbegin_ = 0;
  std::size_t rend_ = 0;
  // The binary message being handed out and how much of it is gone. It is `current_`, or, for a
  // whole message that was in the read-ahead, those bytes in place: the read-ahead then moves
  // only once the message is all handed out (every read of the connection waits for that).
  std::span<const std::uint8_t> at_hand_;
  OverwrittenBytes current_;
  std::size_t pos_ = 0;
  // The data message being assembled from its frames; its opcode, or -1 between messages.
  OverwrittenBytes message_;
  int message_opcode_ = -1;
  // A data frame whose header is taken and whose payload (the tail of `message_`) is this many
  // bytes short; whether it ends its message.
  std::size_t payload_left_ = 0;
  bool payload_fin_ = false;
  bool in_payload_ = false;
  bool ended_ = false;
};

}  // namespace ostreld::tunnel
