/*
 * Applies STREAM_FRAME_LIMITS to a received 32-bit announced length and to a 64-bit outgoing
 * length. It also decodes a frame body, wrapping a decode failure in a TunnelError.
 */
#include "ostreld/tunnel/frame_io.hpp"

namespace ostreld::tunnel {

std::expected<void, TunnelError> check_read_length(std::uint32_t length) {
  return check_announced_length(length, STREAM_FRAME_LIMITS);
}

std::expected<void, TunnelError> check_write_length(std::uint64_t length) {
  return check_outgoing_length(length, STREAM_FRAME_LIMITS);
}

std::expected<wsproto::Frame, TunnelError> decode_body(std::span<const std::uint8_t> body) {
  auto frame = wsproto::Frame::decode(body);
  if (!frame)
    return std::unexpected(TunnelError(frame.error()));
  return std::move(*frame);
}

}  // namespace ostreld::tunnel
