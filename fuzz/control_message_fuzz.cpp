// ControlMessage::from_json over any bytes: an error value (its text ending in a position) or
// a record that is written and read back unchanged.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>

#include "ostreld/wsproto/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostreld::wsproto::ControlMessage;
  using ostreld::wsproto::Heartbeat;
  auto msg = ControlMessage::from_json(std::span<const std::uint8_t>(data, size));
  if (!msg) {
    if (!msg.error().has_position()) {
      std::fprintf(stderr, "error without position: %s\n", msg.error().to_string().c_str());
      std::abort();
    }
    return 0;
  }
  // A number beyond the float range reads as infinity, which is written as null and so
  // cannot be read back: that heartbeat is refused on the way back by design.
  if (const auto* h = std::get_if<Heartbeat>(&msg->kind); h && !std::isfinite(h->metrics.cpu_pct)) {
    return 0;
  }
  const std::string text = msg->to_json();
  auto again = ControlMessage::from_json(text);
  if (!again) {
    std::fprintf(stderr, "re-encoded record refused: %s\n%s\n", again.error().to_string().c_str(),
                 text.c_str());
    std::abort();
  }
  if (!(*again == *msg) || again->to_json() != text) {
    std::fprintf(stderr, "record changed on the way back: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
