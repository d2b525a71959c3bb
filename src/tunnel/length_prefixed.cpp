/*
 * Maps Boost.Asio error codes to the tunnel's errors and checks the lengths of length-prefixed
 * messages against a `PrefixLimits`.
 */
#include "ostreld/tunnel/length_prefixed.hpp"

#include <boost/asio/error.hpp>

#include <system_error>

namespace ostreld::tunnel {

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof;
}

bool is_cancelled(const TunnelError& error) {
  return error == TunnelError(io_error_from(boost::asio::error::operation_aborted));
}

// A clean end of stream becomes `early_eof`, since the caller was still expecting bytes; every
// other code keeps its own value.
core::IoError io_error_from(const boost::system::error_code& ec) {
  if (is_end_of_stream(ec))
    return core::IoError::early_eof();
  return core::IoError::from_error_code(static_cast<std::error_code>(ec));
}

std::expected<void, TunnelError> check_announced_length(std::uint32_t length,
                                                        const PrefixLimits& limits) {
  if (length > limits.cap)
    return std::unexpected(TunnelError::proto(std::string(limits.over_cap)));
  return {};
}

std::expected<void, TunnelError> check_outgoing_length(std::uint64_t length,
                                                       const PrefixLimits& limits) {
  // The 32-bit check comes first, so a length of 2^32 reports `too_large` whatever the cap; 5000
  // under a cap of 4096 reports `over_cap`.
  if (length >= (std::uint64_t{1} << 32))
    return std::unexpected(TunnelError::proto(std::string(limits.too_large)));
  if (length > limits.cap)
    return std::unexpected(TunnelError::proto(std::string(limits.over_cap)));
  return {};
}

namespace prefix_detail {

// This is the very value `is_cancelled` matches, so an abandoned operation counts as cancelled.
TunnelError abandoned_error() {
  return TunnelError(io_error_from(boost::asio::error::operation_aborted));
}

}  // namespace prefix_detail

}  // namespace ostreld::tunnel
