/*
 * Parses and checks the WebSocket frames a client receives and writes the masked frames it sends.
 * read_header decodes a server frame header and refuses bad bits, unknown opcodes and frames over
 * the limits. A data frame then goes through check_data_frame against the message under way, and a
 * close payload through check_close. On the sending side, write_header writes a final, masked
 * header, and copy_masked masks the payload while copying it.
 */
#include "ostreld/tunnel/ws_frame.hpp"

#include "ostreld/core/text.hpp"

#include <cstring>

namespace ostreld::tunnel::ws {
namespace {

HeaderRead refused(WsErrc error) {
  HeaderRead got;
  got.status = HeaderStatus::refused;
  got.error = error;
  return got;
}

HeaderRead incomplete(std::size_t need) {
  HeaderRead got;
  got.need = need;
  return got;
}

bool valid_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

// Returns how many bytes are needed while the header is partial: 2 at first, then the full size.
// Example: a second byte of 0x7E means size 4, and following bytes 0x01 0x00 give a length of 256.
HeaderRead read_header(std::span<const std::uint8_t> bytes, const WsLimits& limits) {
  if (bytes.size() < 2)
    return incomplete(2);
  const std::uint8_t b0 = bytes[0];
  const std::uint8_t b1 = bytes[1];
  // 0x70 covers the three reserved bits, and no extension is negotiated to use them. Server frames
  // must be unmasked.
  if ((b0 & 0x70) != 0)
    return refused(WsErrc::reserved_bits);
  if ((b1 & 0x80) != 0)
    return refused(WsErrc::masked_frame);
  const std::size_t len7 = b1 & 0x7F;
  const std::size_t size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
  if (bytes.size() < size)
    return incomplete(size);
  std::uint64_t length = len7;
  if (len7 >= 126) {
    length = 0;
    for (std::size_t k = 2; k < size; ++k)
      length = (length << 8) | bytes[k];
  }
  const FrameHeader header{.fin = (b0 & 0x80) != 0,
                           .opcode = static_cast<std::uint8_t>(b0 & 0x0F),
                           .length = length,
                           .size = size};
  if (header.is_control()) {
    if (header.opcode != CLOSE && header.opcode != PING && header.opcode != PONG)
      return refused(WsErrc::unknown_opcode);
    if (!header.fin)
      return refused(WsErrc::fragmented_control);
    if (length > MAX_CONTROL_PAYLOAD)
      return refused(WsErrc::control_too_big);
  } else {
    if (header.opcode != CONTINUATION && header.opcode != TEXT && header.opcode != BINARY)
      return refused(WsErrc::unknown_opcode);
    if (length > limits.max_frame)
      return refused(WsErrc::frame_too_long);
  }
  HeaderRead got;
  got.status = HeaderStatus::complete;
  got.header = header;
  return got;
}

// A negative message_opcode means no fragmented message is under way. A continuation needs one,
// and a new TEXT or BINARY must not interrupt one.
std::optional<WsErrc> check_data_frame(const FrameHeader& header, int message_opcode,
                                       std::size_t message_size, const WsLimits& limits) {
  const bool continues = header.opcode == CONTINUATION;
  if (continues && message_opcode < 0)
    return WsErrc::unexpected_continue;
  if (!continues && message_opcode >= 0)
    return WsErrc::expected_fragment;
  // A new message starts empty. The frame's length is within `max_frame` already, so the sum
  // does not wrap.
  const std::size_t held = continues ? message_size : 0;
  if (held + header.length > limits.max_message)
    return WsErrc::message_too_long;
  return std::nullopt;
}

// An empty payload is allowed. One byte is invalid, and two or more need a valid big-endian code
// followed by UTF-8 text.
std::optional<WsErrc> check_close(std::span<const std::uint8_t> payload) {
  if (payload.size() == 1)
    return WsErrc::invalid_close;
  if (payload.size() >= 2) {
    const unsigned code = (unsigned{payload[0]} << 8) | payload[1];
    if (!valid_close_code(code))
      return WsErrc::invalid_close;
    if (!core::is_valid_utf8(payload.subspan(2)))
      return WsErrc::utf8;
  }
  return std::nullopt;
}

// FIN is always set, so messages go out as single frames, and the mask bit is always set. Example:
// length 300 gives 126, then 0x01 0x2C, then the 4 key bytes, so 8 is returned.
std::size_t write_header(std::span<std::uint8_t, MAX_CLIENT_HEADER> out, std::uint8_t opcode,
                         std::uint64_t length, const MaskKey& key) {
  std::size_t h = 0;
  out[h++] = static_cast<std::uint8_t>(0x80 | opcode);
  if (length < 126) {
    out[h++] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[h++] = 0x80 | 126;
    out[h++] = static_cast<std::uint8_t>(length >> 8);
    out[h++] = static_cast<std::uint8_t>(length);
  } else {
    out[h++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      out[h++] = static_cast<std::uint8_t>(length >> shift);
  }
  std::memcpy(out.data() + h, key.data(), key.size());
  return h + key.size();
}

// One pass over the bytes, 32 at a time, rather than a copy followed by a masking pass.
void copy_masked(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const MaskKey& key,
                 std::size_t offset) {
  using Block = std::uint8_t __attribute__((vector_size(16)));
  // k repeats the key rotated by offset; with offset 1 it reads key[1], key[2], key[3], key[0],
  // and so on. Because 16 is a multiple of 4, the same k fits every block.
  Block k;
  for (std::size_t j = 0; j < sizeof(Block); ++j)
    k[j] = key[(offset + j) % 4];
  std::size_t i = 0;
  for (; i + 2 * sizeof(Block) <= n; i += 2 * sizeof(Block)) {
    Block a;
    Block b;
    std::memcpy(&a, in + i, sizeof(Block));
    std::memcpy(&b, in + i + sizeof(Block), sizeof(Block));
    a ^= k;
    b ^= k;
    std::memcpy(out + i, &a, sizeof(Block));
    std::memcpy(out + i + sizeof(Block), &b, sizeof(Block));
  }
  // The remaining bytes continue the same key phase, one byte at a time.
  for (; i < n; ++i)
    out[i] = in[i] ^ key[(offset + i) % 4];
}

}  // namespace ostreld::tunnel::ws
