#pragma once
// The frame codec: one message of a multiplexed stream, its JSON header and its payload.
//
// Encoded frame: header length H (u32 little-endian), H bytes of header JSON
// `{"stream":N,"kind":"NAME"}`, then the payload up to the end of the unit. The encoded frame
// carries no payload length: it must always be handled as one whole unit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostreld/json/reader.hpp"
#include "ostreld/wsproto/error.hpp"

namespace ostreld::wsproto {

/// What a frame carries. Use as an enum: `FrameKind::Data`.
class FrameKind {
 public:
  enum Value : std::uint8_t { Open = 0, Data = 1, Event = 2, Close = 3, Ping = 4 };

  constexpr FrameKind(Value v) : value_(v) {}          // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  /// The JSON name, exactly and case-sensitively; any other text is the reader's
  /// "unknown variant `{}`, expected one of `open`, `data`, `event`, `close`, `ping`".
  static std::expected<FrameKind, json::Error> from_name(std::string_view name);
  /// The kind of a byte 0..4; other bytes are `UnknownKind`.
  static std::expected<FrameKind, WsprotoError> from_byte(std::uint8_t byte);

  /// "open", "data", "event", "close", "ping".
  std::string_view json_name() const;
  /// "Open", "Data", "Event", "Close", "Ping": how log lines and messages show a kind.
  std::string_view debug_name() const;

 private:
  Value value_;
};

/// The header of a frame: the logical stream (0 for control frames) and the kind.
struct FrameHeader {
  std::uint32_t stream = 0;
  FrameKind kind = FrameKind::Data;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

/// A frame decoded in place: its header and a view of the payload inside the decoded bytes
/// (valid as long as they are).
struct FrameView {
  FrameHeader header;
  std::span<const std::uint8_t> payload;
};

/// One frame: header and an owned payload of any length (the codec never looks into it).
struct Frame {
  FrameHeader header;
  std::vector<std::uint8_t> payload;

  /// The encoded frame, in one allocation of its exact size. Cannot fail.
  std::vector<std::uint8_t> encode() const;
  /// Decodes one whole encoded frame. `Truncated` when shorter than 4 bytes or than its
  /// header length says; `Serialization` (the reader's message with its position inside the
  /// header text) when the header is not a valid header. The payload is a copy.
  static std::expected<Frame, WsprotoError> decode(std::span<const std::uint8_t> bytes);
  /// `decode` without the copy: the same checks and errors, only the header text is read.
  static std::expected<FrameView, WsprotoError> decode_view(std::span<const std::uint8_t> bytes);

  friend bool operator==(const Frame&, const Frame&) = default;
};

/// The bytes that go before the payload of a Data frame of one stream on a multiplexed stream:
/// the stream-frame length (u32 big-endian), the header length (u32 little-endian) and the
/// header text, byte for byte what `Frame::encode` and the stream-frame writer produce. Built
/// once per stream; each frame then only needs its length written.
class DataPrefix {
 public:
  /// The header text of the longest stream number, with its two lengths.
  static constexpr std::size_t MAX_SIZE = 4 + 4 + 36;

  explicit DataPrefix(std::uint32_t stream);

  /// The prefix's length: 34 to 44 bytes.
  std::size_t size() const { return size_; }
  /// Writes the prefix of a Data frame carrying `payload_size` bytes to `out` (`size()` bytes).
  /// The caller keeps the stream frame within its cap.
  void write(std::uint8_t* out, std::size_t payload_size) const;

  /// The payload of `frame` (an encoded frame: what follows a stream frame's length) when its
  /// header is this prefix's own byte for byte, as our side and a relay like it encode a Data
  /// frame of this stream; nullopt for any other header, which is for the decoder to read.
  std::optional<std::span<const std::uint8_t>> payload_of(
      std::span<const std::uint8_t> frame) const;

 private:
  std::uint8_t bytes_[MAX_SIZE];
  std::size_t size_;
};

/// The encoded frame's length that a stream frame's first 4 bytes announce (big-endian).
inline std::uint32_t stream_frame_length(const std::uint8_t* first4) {
  return std::uint32_t{first4[0]} << 24 | std::uint32_t{first4[1]} << 16 |
         std::uint32_t{first4[2]} << 8 | std::uint32_t{first4[3]};
}

/// Reads a header text alone (the bytes between the length and the payload).
std::expected<FrameHeader, json::Error> decode_header(std::span<const std::uint8_t> text);

}  // namespace ostreld::wsproto
