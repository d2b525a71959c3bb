// Frame::decode over any bytes: an error value or a frame that re-encodes and decodes to
// itself; the view decoder the data path uses gives the same error or the same frame.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "ostreld/wsproto/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostreld::wsproto::Frame;
  const std::span<const std::uint8_t> input(data, size);
  auto frame = Frame::decode(input);
  auto view = Frame::decode_view(input);
  if (frame.has_value() != view.has_value() || (!frame && !(frame.error() == view.error())) ||
      (frame && (!(frame->header == view->header) ||
                 !std::equal(frame->payload.begin(), frame->payload.end(), view->payload.begin(),
                             view->payload.end())))) {
    std::fprintf(stderr, "the view decoder disagrees with the decoder\n");
    std::abort();
  }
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
