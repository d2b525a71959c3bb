// The data stream's frame reader over any bytes the relay sends, in pieces of any size: the same
// frames, in the same order, and the same error or end as reading the stream frame by frame with
// Frame::decode. The first three bytes choose the pieces' sizes and the stream whose Data frames
// the reader expects.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "ostreld/tunnel/frame_reader.hpp"

namespace {

using ostreld::tunnel::StreamFrameParser;
using ostreld::tunnel::TunnelError;
using ostreld::wsproto::Frame;

void fail(const char* what) {
  std::fprintf(stderr, "frame reader fuzz: %s\n", what);
  std::abort();
}

struct Outcome {
  std::vector<Frame> frames;
  std::optional<std::string> error;  // nullopt: the clean end
};

Outcome by_the_codec(std::span<const std::uint8_t> in) {
  Outcome out;
  for (;;) {
    if (in.size() < 4)
      return out;
    const std::uint32_t length = ostreld::wsproto::stream_frame_length(in.data());
    if (length > ostreld::tunnel::STREAM_FRAME_CAP) {
      out.error = "wsproto error: frame exceeds stream cap";
      return out;
    }
    if (in.size() - 4 < length) {
      out.error = "io error: early eof";
      return out;
    }
    auto f = Frame::decode(in.subspan(4, length));
    if (!f) {
      out.error = TunnelError(f.error()).to_string();
      return out;
    }
    out.frames.push_back(std::move(*f));
    in = in.subspan(4 + std::size_t{length});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3)
    return 0;
  // Pieces of 1 to 256 bytes, every other one of the second size.
  const std::size_t piece[2] = {std::size_t{data[0]} + 1, std::size_t{data[1]} + 1};
  const std::uint8_t usual = data[2];
  const std::span<const std::uint8_t> in(data + 3, size - 3);
  const Outcome want = by_the_codec(in);

  StreamFrameParser parser;
  if (usual < 16)
    parser.expect_data_of(usual);
  Outcome got;
  std::size_t at = 0;
  for (std::size_t turn = 0; !got.error; ++turn) {
    for (;;) {
      auto f = parser.next();
      if (!f) {
        got.error = f.error().to_string();
        break;
      }
      if (!*f)
        break;
      got.frames.push_back(Frame{(*f)->header, {(*f)->payload.begin(), (*f)->payload.end()}});
    }
    if (got.error)
      break;
    if (at == in.size()) {
      if (auto end = ostreld::tunnel::reader_detail::end_of_reading(
              boost::asio::error::make_error_code(boost::asio::error::eof), parser.buffered()))
        got.error = end->to_string();
      break;
    }
    auto room = parser.room();
    if (room.empty())
      fail("no room");
    const std::size_t n = std::min({room.size(), piece[turn % 2], in.size() - at});
    std::copy_n(in.data() + at, n, room.data());
    parser.commit(n);
    at += n;
  }
  if (got.error != want.error)
    fail("a different end or error");
  if (got.frames != want.frames)
    fail("different frames");
  return 0;
}
