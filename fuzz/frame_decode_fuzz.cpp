// Frame::decode over any bytes: an error value or a frame that re-encodes and decodes to
// itself.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "ostreld/wsproto/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostreld::wsproto::Frame;
  auto frame = Frame::decode(std::span<const std::uint8_t>(data, size));
  if (!frame) {
    if (frame.error().to_string().empty())
      std::abort();
    return 0;
  }
  auto again = Frame::decode(frame->encode());
  if (!again || !(*again == *frame)) {
    std::fprintf(stderr, "frame did not survive re-encoding\n");
    std::abort();
  }
  return 0;
}
