/*
 * Writes and reads the frame header as big-endian bytes: version and type take one byte each, then
 * 16-bit flags, a 32-bit stream id and a 32-bit length.
 */
#include "ostreld/yamux/frame.hpp"

namespace ostreld::yamux {

namespace {
// High byte first: 0x1234 gives p[0]=0x12 and p[1]=0x34, since each cast keeps only the low 8
// bits.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
}  // namespace

// `out` must hold 12 bytes, at offsets 0 to 11.
void encode_header(const Header& h, std::uint8_t* out) noexcept {
  out[0] = h.version;
  out[1] = h.type;
  put16(out + 2, h.flags);
  put32(out + 4, h.stream_id);
  put32(out + 8, h.length);
}

std::array<std::uint8_t, HEADER_SIZE> encode_header(const Header& h) noexcept {
  std::array<std::uint8_t, HEADER_SIZE> out{};
  encode_header(h, out.data());
  return out;
}

// Checks neither version nor type; `in` must hold 12 readable bytes.
Header decode_header(const std::uint8_t* in) noexcept {
  return Header{in[0], in[1], get16(in + 2), get32(in + 4), get32(in + 8)};
}

}  // namespace ostreld::yamux
