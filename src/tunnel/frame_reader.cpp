#include "ostreld/tunnel/frame_reader.hpp"

#include <algorithm>
#include <cstring>

#include "ostreld/tunnel/length_prefixed.hpp"

namespace ostreld::tunnel {

StreamFrameParser::StreamFrameParser() = default;

void StreamFrameParser::expect_data_of(std::uint32_t stream) {
  data_.emplace(stream);
  data_stream_ = stream;
}

std::span<std::uint8_t> StreamFrameParser::room() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (capacity_ != USUAL_CAPACITY)
      reallocate(USUAL_CAPACITY);
  } else if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_) {
    // Full with the start of one frame: the buffer grows toward its announced end, at most
    // doubling each time, so a peer that announces much and sends little costs what it sent.
    std::size_t need = capacity_ + 1;
    if (end_ >= 4)
      need = std::max(need, 4 + std::size_t{wsproto::stream_frame_length(buffer_.get())});
    reallocate(std::min(need, 2 * capacity_));
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

void StreamFrameParser::commit(std::size_t n) {
  end_ += n;
}

std::expected<std::optional<wsproto::FrameView>, TunnelError> StreamFrameParser::next() {
  using Out = std::expected<std::optional<wsproto::FrameView>, TunnelError>;
  if (buffered() < 4)
    return Out(std::nullopt);
  const std::uint8_t* p = buffer_.get() + begin_;
  const std::uint32_t length = wsproto::stream_frame_length(p);
  if (auto ok = check_read_length(length); !ok)
    return std::unexpected(std::move(ok.error()));
  if (buffered() - 4 < length)
    return Out(std::nullopt);
  const std::span<const std::uint8_t> body(p + 4, length);
  if (data_) {
    if (auto payload = data_->payload_of(body)) {
      begin_ += 4 + std::size_t{length};
      return Out(wsproto::FrameView{{data_stream_, wsproto::FrameKind::Data}, *payload});
    }
  }
  auto frame = wsproto::Frame::decode_view(body);
  if (!frame)
    return std::unexpected(TunnelError(frame.error()));
  begin_ += 4 + std::size_t{length};
  return Out(*frame);
}

void StreamFrameParser::reallocate(std::size_t capacity) {
  // Pages beyond the bytes kept stay untouched until bytes arrive, so an idle stream costs
  // little resident memory.
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (end_ > begin_)
    std::memcpy(fresh.get(), buffer_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buffer_ = std::move(fresh);
  capacity_ = capacity;
}

namespace reader_detail {

std::optional<TunnelError> end_of_reading(const boost::system::error_code& ec,
                                          std::size_t buffered) {
  if (ec && !is_end_of_stream(ec))
    return TunnelError(io_error_from(ec));
  if (buffered < 4)
    return std::nullopt;
  return TunnelError(core::IoError::early_eof());
}

}  // namespace reader_detail

}  // namespace ostreld::tunnel
