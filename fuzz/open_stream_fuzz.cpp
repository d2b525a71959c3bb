// OpenStream::from_json over any bytes: an error value or a record that is written and read
// back unchanged.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "ostreld/wsproto/open_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostreld::wsproto::OpenStream;
  auto open = OpenStream::from_json(std::span<const std::uint8_t>(data, size));
  if (!open) {
    if (!open.error().has_position())
      std::abort();
    return 0;
  }
  const std::string text = open->to_json();
  auto again = OpenStream::from_json(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!again || !(*again == *open)) {
    std::fprintf(stderr, "record changed on the way back: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
