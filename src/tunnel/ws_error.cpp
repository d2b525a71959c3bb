// The texts of the WebSocket adapter's own errors.

#include <string>

#include <boost/system/error_category.hpp>

#include "ostreld/tunnel/ws_bytes.hpp"

namespace ostreld::tunnel {
namespace {

// Gives the adapter's WsErrc values their category name and messages, for use in error codes.
class WsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int value) const override {
    // A value that matches none of the cases falls through to the generic text below.
    switch (static_cast<WsErrc>(value)) {
      case WsErrc::connection_closed:
        return "Connection closed normally";
      case WsErrc::already_closed:
        return "Trying to work with closed connection";
      case WsErrc::send_after_closing:
        return "WebSocket protocol error: Sending after closing is not allowed";
      case WsErrc::message_too_long:
        return "Space limit exceeded: Message too long";
      case WsErrc::frame_too_long:
        return "Space limit exceeded: Frame too long";
      case WsErrc::utf8:
        return "UTF-8 encoding error";
      case WsErrc::reserved_bits:
        return "WebSocket protocol error: Reserved bits are non-zero";
      case WsErrc::masked_frame:
        return "WebSocket protocol error: Received a masked frame from server";
      case WsErrc::unknown_opcode:
        return "WebSocket protocol error: Encountered invalid opcode";
      case WsErrc::fragmented_control:
        return "WebSocket protocol error: Fragmented control frame";
      case WsErrc::control_too_big:
        return "WebSocket protocol error: Control frame too big (payload must be 125 bytes or "
               "less)";
      case WsErrc::unexpected_continue:
        return "WebSocket protocol error: Continue frame but nothing to continue";
      case WsErrc::expected_fragment:
        return "WebSocket protocol error: While waiting for more fragments received: Data";
      case WsErrc::invalid_close:
        return "WebSocket protocol error: Invalid close sequence";
    }
    return "WebSocket error";
  }
};

}  // namespace

// A single function-local instance; error codes compare categories, so every code must refer to
// this one.
const boost::system::error_category& ws_category() {
  static const WsCategory category;
  return category;
}

// Pairs the enum's integer value with the adapter's category.
boost::system::error_code make_error_code(WsErrc e) {
  return {static_cast<int>(e), ws_category()};
}

}  // namespace ostreld::tunnel
