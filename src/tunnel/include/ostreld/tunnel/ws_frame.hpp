#pragma once
// The RFC 6455 framing of a client connection as pure functions over bytes: a received frame's
// header read from the front of a byte span together with the rules it must keep, the rules
// between the frames of one message and of a Close, a sent frame's header, payload masking and
// the UTF-8 check. No I/O and no state: the WebSocket adapter hands in the bytes it has.
//
//   const ws::HeaderRead got = ws::read_header(buffered, limits);
//   if (got.status == ws::HeaderStatus::incomplete)  // read at least got.need bytes in all
//   if (got.status == ws::HeaderStatus::refused)     // fail the connection with got.error
//   // else got.header.size bytes of header, then got.header.length of payload

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ostreld::tunnel {

/// The errors the WebSocket adapter produces itself. Their messages (`ws_category`) are the
/// WebSocket client's texts.
enum class WsErrc {
  connection_closed = 1,
  already_closed,
  send_after_closing,
  message_too_long,
  frame_too_long,
  utf8,
  reserved_bits,
  masked_frame,
  unknown_opcode,
  fragmented_control,
  control_too_big,
  unexpected_continue,
  expected_fragment,
  invalid_close,
};

/// Limits of incoming data, as the client enforces them.
struct WsLimits {
  std::size_t max_message = 64u << 20;
  std::size_t max_frame = 16u << 20;
};

namespace ws {

inline constexpr std::uint8_t CONTINUATION = 0x0;
inline constexpr std::uint8_t TEXT = 0x1;
inline constexpr std::uint8_t BINARY = 0x2;
inline constexpr std::uint8_t CLOSE = 0x8;
inline constexpr std::uint8_t PING = 0x9;
inline constexpr std::uint8_t PONG = 0xA;

/// The longest frame header a client sends: 2 bytes, 8 of length, 4 of mask.
inline constexpr std::size_t MAX_CLIENT_HEADER = 14;
/// The most payload a control frame carries (RFC 6455 section 5.5).
inline constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;

using MaskKey = std::array<std::uint8_t, 4>;

/// A received frame's header.
struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  /// The payload's length; at most `WsLimits::max_frame` for a data frame, 125 for a control
  /// frame.
  std::uint64_t length = 0;
  /// The header's own bytes: 2, 4 or 10.
  std::size_t size = 0;

  bool is_control() const { return opcode >= CLOSE; }
};

enum class HeaderStatus { complete, incomplete, refused };

/// What `read_header` found at the front of the bytes.
struct HeaderRead {
  HeaderStatus status = HeaderStatus::incomplete;
  /// When `complete`.
  FrameHeader header;
  /// When `incomplete`: the count of bytes the header takes at least (more than were given).
  std::size_t need = 0;
  /// When `refused`.
  WsErrc error = WsErrc::reserved_bits;
};

/// Reads the header of a frame a server sent from the front of `bytes` (bytes after it are not
/// looked at) and checks the rules one frame keeps on its own. The first two bytes are checked
/// as soon as they are in (reserved bits zero, no mask: a server never masks, RFC 6455 section
/// 5.1), the rest once the whole header is: a known opcode; a control frame final and of at
/// most 125 bytes; a data frame of at most `limits.max_frame` bytes.
HeaderRead read_header(std::span<const std::uint8_t> bytes, const WsLimits& limits);

/// The rules between the frames of one data message, for a data frame `header` read while the
/// message of opcode `message_opcode` (-1 between messages) holds `message_size` bytes: a
/// continuation only inside a message, a new message only between messages, and the message
/// within `limits.max_message`.
std::optional<WsErrc> check_data_frame(const FrameHeader& header, int message_opcode,
                                       std::size_t message_size, const WsLimits& limits);

/// The rules of a received Close's payload (RFC 6455 sections 5.5.1 and 7.4): none, or a status
/// code a peer may send followed by a UTF-8 reason.
std::optional<WsErrc> check_close(std::span<const std::uint8_t> payload);

/// Writes the header of a final, masked client frame of `opcode` with `length` bytes of payload
/// to `out`, shortest length form first; returns its size (6, 8 or 14).
std::size_t write_header(std::span<std::uint8_t, MAX_CLIENT_HEADER> out, std::uint8_t opcode,
                         std::uint64_t length, const MaskKey& key);

/// Copies `n` payload bytes from `in` to `out` masked with `key` (RFC 6455 section 5.3), as the
/// bytes from `offset` on of the payload. Masking twice gives the bytes back.
void copy_masked(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const MaskKey& key,
                 std::size_t offset);

}  // namespace ws
}  // namespace ostreld::tunnel
