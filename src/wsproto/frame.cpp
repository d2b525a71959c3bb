/*
 * Encodes and decodes frames made of a 4-byte little-endian header length, a compact JSON header
 * naming the stream and kind, and then the raw payload. Encoding writes the header text by hand.
 * Decoding reads it through the Record and Decode specializations declared here, which tie field
 * names and kind names to NAMES. DataPrefix keeps one stream's Data header, with room for a
 * big-endian stream-frame length before it, so each payload only needs its lengths patched in. It
 * also spots that same header on input.
 */
#include "ostreld/wsproto/frame.hpp"

#include <charconv>
#include <cstring>

#include "ostreld/json/record.hpp"
#include "ostreld/json/writer.hpp"
#include "ostreld/wsproto/open_stream.hpp"

namespace ostreld::wsproto {

namespace {

// Indexed by FrameKind::Value, so the order must match the enum 0..4; from_byte, from_name,
// json_name and the decoder all rely on index equalling value.
constexpr std::string_view NAMES[] = {"open", "data", "event", "close", "ping"};
constexpr std::string_view DEBUG_NAMES[] = {"Open", "Data", "Event", "Close", "Ping"};

}  // namespace

}  // namespace ostreld::wsproto

namespace ostreld::json {

template <>
struct Decode<wsproto::FrameKind> {
  template <class In>
  static Result<wsproto::FrameKind> read(In& in) {
    // The index it yields is cast straight to Value, which holds only while NAMES follows the enum
    // order.
    auto i = in.unit_variant(wsproto::NAMES);
    if (!i)
      return std::unexpected(std::move(i.error()));
    return wsproto::FrameKind(static_cast<wsproto::FrameKind::Value>(*i));
  }
};

template <>
struct Record<wsproto::FrameHeader> {
  static constexpr std::string_view expecting = "struct FrameHeader";
  static constexpr auto fields = std::make_tuple(field("stream", &wsproto::FrameHeader::stream),
                                                 field("kind", &wsproto::FrameHeader::kind));
};

template <>
struct Record<wsproto::OpenStream> {
  static constexpr std::string_view expecting = "struct OpenStream";
  static constexpr auto fields =
      std::make_tuple(field("workspace", &wsproto::OpenStream::workspace),
                      field("channel", &wsproto::OpenStream::channel));
};

}  // namespace ostreld::json

namespace ostreld::wsproto {

std::expected<FrameKind, json::Error> FrameKind::from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(NAMES); ++i) {
    if (NAMES[i] == name)
      return FrameKind(static_cast<Value>(i));
  }
  return std::unexpected(json::unknown_variant(name, NAMES));
}

std::expected<FrameKind, WsprotoError> FrameKind::from_byte(std::uint8_t byte) {
  if (byte < std::size(NAMES))
    return FrameKind(static_cast<Value>(byte));
  return std::unexpected(WsprotoError::unknown_kind(byte));
}

std::string_view FrameKind::json_name() const {
  return NAMES[value_];
}
std::string_view FrameKind::debug_name() const {
  return DEBUG_NAMES[value_];
}

std::vector<std::uint8_t> Frame::encode() const {
  // Ten digits fit the largest uint32 (4294967295), so to_chars always has room.
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, header.stream).ptr;
  const std::string_view stream(digits, static_cast<std::size_t>(end - digits));
  const std::string_view name = header.kind.json_name();
  constexpr std::string_view a = "{\"stream\":";
  constexpr std::string_view b = ",\"kind\":\"";
  constexpr std::string_view c = "\"}";
  const std::size_t h = a.size() + stream.size() + b.size() + name.size() + c.size();

  std::vector<std::uint8_t> out;
  out.reserve(4 + h + payload.size());
  // Little-endian header length: stream 7 of kind data gives {"stream":7,"kind":"data"}, 26 bytes,
  // written as 1A 00 00 00.
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
                               static_cast<std::uint8_t>(h >> 16),
                               static_cast<std::uint8_t>(h >> 24)};
  out.insert(out.end(), len, len + 4);
  for (std::string_view part : {a, stream, b, name, c}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<FrameHeader, json::Error> decode_header(std::span<const std::uint8_t> text) {
  return json::from_slice<FrameHeader>(text);
}

std::expected<FrameView, WsprotoError> Frame::decode_view(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 4)
    return std::unexpected(WsprotoError::truncated(4, n));
  // Widened to 64 bits so that 4 + h cannot wrap when size_t is 32 bits.
  const std::uint64_t h = std::uint64_t{bytes[0]} | std::uint64_t{bytes[1]} << 8 |
                          std::uint64_t{bytes[2]} << 16 | std::uint64_t{bytes[3]} << 24;
  if (n < 4 + h) {
    return std::unexpected(WsprotoError::truncated(static_cast<std::size_t>(4 + h), n));
  }
  auto header = decode_header(bytes.subspan(4, static_cast<std::size_t>(h)));
  if (!header)
    return std::unexpected(WsprotoError::serialization(header.error().to_string()));
  // The payload runs to the end of bytes; no payload length is carried, so trailing bytes always
  // belong to it.
  return FrameView{*header, bytes.subspan(static_cast<std::size_t>(4 + h))};
}

std::expected<Frame, WsprotoError> Frame::decode(std::span<const std::uint8_t> bytes) {
  auto view = decode_view(bytes);
  if (!view)
    return std::unexpected(std::move(view.error()));
  return Frame{view->header, std::vector<std::uint8_t>(view->payload.begin(), view->payload.end())};
}

DataPrefix::DataPrefix(std::uint32_t stream) {
  // Encodes an empty Data frame only to get the header length and text; bytes_[0..3] stay unset
  // until write fills them.
  const std::vector<std::uint8_t> empty = Frame{{stream, FrameKind::Data}, {}}.encode();
  size_ = 4 + empty.size();
  std::memcpy(bytes_ + 4, empty.data(), empty.size());
}

void DataPrefix::write(std::uint8_t* out, std::size_t payload_size) const {
  // The stream-frame length excludes its own 4 bytes. For stream 7, size_ is 34, so a 100-byte
  // payload announces 34 - 4 + 100 = 130.
  const auto length = static_cast<std::uint32_t>(size_ - 4 + payload_size);
  std::memcpy(out, bytes_, size_);
  // Big-endian here, unlike the little-endian header length that follows and is copied unchanged
  // from bytes_.
  out[0] = static_cast<std::uint8_t>(length >> 24);
  out[1] = static_cast<std::uint8_t>(length >> 16);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
}

std::optional<std::span<const std::uint8_t>> DataPrefix::payload_of(
    std::span<const std::uint8_t> frame) const {
  // frame begins after the stream-frame length, so it is compared with bytes_ from offset 4. A
  // byte-exact match skips JSON parsing, and a shorter frame never matches.
  const std::size_t header = size_ - 4;
  if (frame.size() < header || std::memcmp(frame.data(), bytes_ + 4, header) != 0)
    return std::nullopt;
  return frame.subspan(header);
}

json::Result<OpenStream> OpenStream::from_json(std::span<const std::uint8_t> payload) {
  return json::from_slice<OpenStream>(payload);
}

std::string OpenStream::to_json() const {
  std::string out;
  out.reserve(80 + channel.size());
  out += "{\"workspace\":\"";
  // The workspace text is inserted without escaping, while the channel goes through append_string.
  out += workspace.to_string();
  out += "\",\"channel\":";
  json::append_string(out, channel);
  out.push_back('}');
  return out;
}

}  // namespace ostreld::wsproto
