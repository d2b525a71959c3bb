#include "ostreld/tunnel/frame_io.hpp"

#include <boost/asio/error.hpp>

#include <system_error>

namespace ostreld::tunnel {

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof;
}

IoError io_error_from(const boost::system::error_code& ec) {
  if (is_end_of_stream(ec))
    return IoError::early_eof();
  return IoError::from_error_code(static_cast<std::error_code>(ec));
}

std::expected<void, TunnelError> check_read_length(std::uint32_t length) {
  if (length > kStreamFrameCap)
    return std::unexpected(TunnelError::proto("frame exceeds stream cap"));
  return {};
}

std::expected<void, TunnelError> check_write_length(std::uint64_t length) {
  if (length >= (std::uint64_t{1} << 32)) {
    return std::unexpected(TunnelError::proto("frame too large to length-prefix"));
  }
  if (length > kStreamFrameCap)
    return std::unexpected(TunnelError::proto("frame exceeds stream cap"));
  return {};
}

std::expected<wsproto::Frame, TunnelError> decode_body(std::span<const std::uint8_t> body) {
  auto frame = wsproto::Frame::decode(body);
  if (!frame)
    return std::unexpected(TunnelError(frame.error()));
  return std::move(*frame);
}

}  // namespace ostreld::tunnel
