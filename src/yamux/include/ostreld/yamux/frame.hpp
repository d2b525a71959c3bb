#pragma once
// The Yamux frame header and `YamuxFrameParser`, an incremental parser of Yamux frames. Pure and
// synchronous: no I/O, no allocation.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostreld::yamux {

inline constexpr std::size_t HEADER_SIZE = 12;
inline constexpr std::uint8_t PROTOCOL_VERSION = 0;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flags {
inline constexpr std::uint16_t SYN = 1;
inline constexpr std::uint16_t ACK = 2;
inline constexpr std::uint16_t FIN = 4;
inline constexpr std::uint16_t RST = 8;
}  // namespace flags

/// GoAway codes.
enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

/// The 12-byte header: version, type, flags, stream id and length, big-endian. `length` is the
/// payload size of a Data frame, the window delta of a WindowUpdate, the opaque value of a Ping
/// and the code of a GoAway.
struct Header {
  std::uint8_t version = PROTOCOL_VERSION;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  FrameType frame_type() const { return static_cast<FrameType>(type); }
  bool has(std::uint16_t flag) const { return (flags & flag) != 0; }
  friend bool operator==(const Header&, const Header&) = default;
};

/// Writes `h` into the first 12 bytes of `out`.
void encode_header(const Header& h, std::uint8_t* out) noexcept;
/// Reads a header from the first 12 bytes of `in`; does not validate it.
Header decode_header(const std::uint8_t* in) noexcept;
/// The header as its 12 bytes.
std::array<std::uint8_t, HEADER_SIZE> encode_header(const Header& h) noexcept;

/// What a parser's visitor tells it after an event.
enum class ParseAction : std::uint8_t { Continue, Pause };

/// Why a header was refused before its frame was handled.
enum class HeaderError : std::uint8_t { BadVersion, BadType };

/// Splits a byte stream into Yamux frames, across any split of the input. A visitor receives:
/// - `ParseAction on_header(const Header&)` for every valid header (version 0, a known type);
/// - `ParseAction on_payload(std::span<const std::uint8_t>)` for each piece of a Data payload, as
///   it arrives (a payload may come in many pieces);
/// - `ParseAction on_frame_end()` once a Data frame's payload is complete (at once for an empty
///   payload);
/// - `void on_error(HeaderError)` for an invalid header, after which the parser stays failed.
/// A `Pause` stops `feed` after that event; feeding the rest later resumes exactly there.
class YamuxFrameParser {
 public:
  /// Consumes bytes from `in` until it is used up, the visitor pauses, or a header is invalid.
  /// Returns the number of bytes consumed.
  template <class Visitor>
  std::size_t feed(std::span<const std::uint8_t> in, Visitor& v);

  bool failed() const { return failed_; }
  /// Whether the parser stands between frames (no partial header or payload pending).
  bool at_boundary() const { return header_have_ == 0 && payload_left_ == 0 && !in_frame_; }

 private:
  std::array<std::uint8_t, HEADER_SIZE> header_buf_{};
  std::size_t header_have_ = 0;
  std::uint32_t payload_left_ = 0;
  bool in_frame_ = false;  // a Data header was handed out and its frame end is still due
  bool failed_ = false;
};

template <class Visitor>
std::size_t YamuxFrameParser::feed(std::span<const std::uint8_t> in, Visitor& v) {
  std::size_t pos = 0;
  while (!failed_) {
    if (in_frame_) {
      if (payload_left_ > 0) {
        if (pos == in.size())
          break;
        std::size_t n = std::min<std::size_t>(payload_left_, in.size() - pos);
        payload_left_ -= static_cast<std::uint32_t>(n);
        auto piece = in.subspan(pos, n);
        pos += n;
        if (v.on_payload(piece) == ParseAction::Pause)
          break;
        continue;
      }
      in_frame_ = false;
      if (v.on_frame_end() == ParseAction::Pause)
        break;
      continue;
    }
    if (pos == in.size())
      break;
    Header h;
    if (header_have_ == 0 && in.size() - pos >= HEADER_SIZE) {
      // The common case: a whole header in the input, decoded in place.
      h = decode_header(in.data() + pos);
      pos += HEADER_SIZE;
    } else {
      while (header_have_ < HEADER_SIZE && pos < in.size())
        header_buf_[header_have_++] = in[pos++];
      if (header_have_ < HEADER_SIZE)
        break;
      header_have_ = 0;
      h = decode_header(header_buf_.data());
    }
    if (h.version != PROTOCOL_VERSION || h.type > static_cast<std::uint8_t>(FrameType::GoAway)) {
      failed_ = true;
      v.on_error(h.version != PROTOCOL_VERSION ? HeaderError::BadVersion : HeaderError::BadType);
      break;
    }
    if (h.frame_type() == FrameType::Data) {
      in_frame_ = true;
      payload_left_ = h.length;
    }
    if (v.on_header(h) == ParseAction::Pause)
      break;
  }
  return pos;
}

}  // namespace ostreld::yamux
