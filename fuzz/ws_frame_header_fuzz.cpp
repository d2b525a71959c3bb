// Reads one input as the bytes a server sends, frame after frame, through the pure RFC 6455
// header reader. Checks that a header's verdict rests on its own bytes only: every shorter
// prefix is incomplete and asks for more than it holds, bytes after it change nothing, and a
// header written with the same fields reads back the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "ostreld/core/text.hpp"
#include "ostreld/tunnel/ws_frame.hpp"

namespace {

using namespace ostreld::tunnel;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ws_frame_header: %s\n", what);
  std::abort();
}

bool same(const ws::HeaderRead& a, const ws::HeaderRead& b) {
  if (a.status != b.status)
    return false;
  switch (a.status) {
    case ws::HeaderStatus::complete:
      return a.header.fin == b.header.fin && a.header.opcode == b.header.opcode &&
             a.header.length == b.header.length && a.header.size == b.header.size;
    case ws::HeaderStatus::incomplete:
      return a.need == b.need;
    case ws::HeaderStatus::refused:
      return a.error == b.error;
  }
  return false;
}

void check_one(std::span<const std::uint8_t> bytes, const WsLimits& limits,
               const ws::HeaderRead& got) {
  if (got.status == ws::HeaderStatus::incomplete) {
    if (got.need <= bytes.size() || got.need > 10)
      fail("an incomplete header that asks for what it has");
    return;
  }
  // The verdict came from this many bytes: 2 for the first two's rules, else the header.
  const bool on_two = got.status == ws::HeaderStatus::refused &&
                      (got.error == WsErrc::reserved_bits || got.error == WsErrc::masked_frame);
  const std::size_t len7 = bytes.size() >= 2 ? (bytes[1] & 0x7F) : 0;
  const std::size_t used = on_two ? 2 : 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
  if (used > bytes.size())
    fail("a verdict on bytes that were not there");
  for (std::size_t cut = 0; cut < used; ++cut) {
    const ws::HeaderRead shorter = ws::read_header(bytes.first(cut), limits);
    if (shorter.status != ws::HeaderStatus::incomplete && !on_two)
      fail("a prefix of a whole header was not incomplete");
    if (shorter.status == ws::HeaderStatus::incomplete && shorter.need <= cut)
      fail("a prefix asks for what it has");
  }
  if (!same(ws::read_header(bytes.first(used), limits), got))
    fail("bytes after the header changed its verdict");
  if (got.status != ws::HeaderStatus::complete)
    return;
  const ws::FrameHeader& h = got.header;
  if (h.is_control() && (!h.fin || h.length > ws::MAX_CONTROL_PAYLOAD))
    fail("a control frame past its rules");
  if (!h.is_control() && h.length > limits.max_frame)
    fail("a data frame past its cap");
  // Written as a client's frame and unmasked, the header reads back the same but for `fin`
  // (a client's frames are final) and the shortest length form.
  std::array<std::uint8_t, ws::MAX_CLIENT_HEADER> out{};
  const std::size_t n = ws::write_header(out, h.opcode, h.length, {1, 2, 3, 4});
  std::vector<std::uint8_t> server(out.begin(), out.begin() + static_cast<long>(n) - 4);
  server[1] &= 0x7F;
  const ws::HeaderRead back = ws::read_header(server, limits);
  if (back.status != ws::HeaderStatus::complete || back.header.opcode != h.opcode ||
      back.header.length != h.length || !back.header.fin || back.header.size > h.size)
    fail("a written header did not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // The first byte picks small limits, so both caps are reached.
  const WsLimits limits{.max_message = 1 << 12,
                        .max_frame = size > 0 ? std::size_t{data[0]} * 8 : std::size_t{0}};
  std::size_t at = size > 0 ? 1 : 0;
  int message_opcode = -1;
  std::size_t message_size = 0;
  while (at < size) {
    const auto rest = input.subspan(at);
    const ws::HeaderRead got = ws::read_header(rest, limits);
    check_one(rest, limits, got);
    if (got.status != ws::HeaderStatus::complete)
      break;
    const ws::FrameHeader& h = got.header;
    if (rest.size() - h.size < h.length)
      break;
    const auto payload = rest.subspan(h.size, static_cast<std::size_t>(h.length));
    if (h.opcode == ws::CLOSE) {
      (void)ws::check_close(payload);
    } else if (!h.is_control()) {
      if (ws::check_data_frame(h, message_opcode, message_size, limits))
        break;
      message_size = (h.opcode == ws::CONTINUATION ? message_size : 0) + payload.size();
      if (message_size > limits.max_message)
        fail("a message past its cap");
      message_opcode = h.fin ? -1 : (h.opcode == ws::CONTINUATION ? message_opcode : h.opcode);
      (void)ostreld::core::is_valid_utf8(payload);
    }
    at += h.size + payload.size();
  }
  return 0;
}
