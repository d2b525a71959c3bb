#pragma once
// The frame codec: one message of a multiplexed stream, its JSON header and its payload.
//
// Encoded frame: header length H (u32 little-endian), H bytes of header JSON
// `{"stream":N,"kind":"NAME"}`, then the payload up to the end of the unit. The encoded frame
// carries no payload length: it must always be handled as one whole unit.

#include <cstddef>
#include <cstdint>
#include <expected>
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

  constexpr FrameKind(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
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

  friend bool operator==(const Frame&, const Frame&) = default;
};

/// Reads a header text alone (the bytes between the length and the payload).
std::expected<FrameHeader, json::Error> decode_header(std::span<const std::uint8_t> text);

}  // namespace ostreld::wsproto
