#include "ostreld/tunnel/ws_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ostreld/core/assert.hpp"
#include "ostreld/core/text.hpp"

namespace ostreld::tunnel {

WsReader::Step WsReader::failed(WsErrc e) {
  ended_ = true;
  Step s;
  s.kind = Kind::failed;
  s.error = e;
  return s;
}

// A read of the connection until `total` bytes are unread (its room is never less than 16 KiB).
WsReader::Step WsReader::wait_for(std::size_t total) {
  // The message at hand may lie in the read-ahead; nothing reads the connection before it is
  // all handed out.
  if (pos_ < at_hand_.size())
    core::fatal("the WebSocket read-ahead moved under the message at hand");
  if (rbegin_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rbegin_, available());
    rend_ -= rbegin_;
    rbegin_ = 0;
  }
  const std::size_t want = std::max<std::size_t>(total - rend_, 16 * 1024);
  if (rbuf_.size() - rend_ < want)
    rbuf_.resize(rend_ + want);
  Step s;
  s.kind = Kind::read;
  s.into = std::span(rbuf_).subspan(rend_);
  return s;
}

void WsReader::arrived(const Step& s, std::size_t n) {
  if (s.into_payload)
    payload_left_ -= n;
  else
    rend_ += n;
}

void WsReader::preload(std::vector<std::uint8_t> bytes) {
  rbuf_ = std::move(bytes);
  rbegin_ = 0;
  rend_ = rbuf_.size();
}

WsReader::Step WsReader::step(std::span<std::uint8_t> out) {
  if (out.empty())
    return Step{};
  for (;;) {
    if (pos_ < at_hand_.size()) {
      Step s;
      s.n = std::min(out.size(), at_hand_.size() - pos_);
      std::memcpy(out.data(), at_hand_.data() + pos_, s.n);
      pos_ += s.n;
      return s;
    }
    if (ended_) {
      Step s;
      s.kind = Kind::end;
      return s;
    }
    if (in_payload_) {
      Step next;
      if (take_payload(next))
        return next;
      continue;
    }
    const ws::HeaderRead got =
        ws::read_header(std::span(rbuf_).subspan(rbegin_, available()), limits_);
    if (got.status == ws::HeaderStatus::incomplete)
      return wait_for(got.need);
    if (got.status == ws::HeaderStatus::refused)
      return failed(got.error);
    const ws::FrameHeader& h = got.header;
    const auto length = static_cast<std::size_t>(h.length);
    const std::size_t whole = h.size + length;
    if (h.is_control()) {
      if (available() < whole)
        return wait_for(whole);
      const std::span<const std::uint8_t> payload(rbuf_.data() + rbegin_ + h.size, length);
      rbegin_ += whole;
      if (h.opcode == ws::PONG)
        continue;
      if (h.opcode == ws::CLOSE) {
        if (auto broken = ws::check_close(payload))
          return failed(*broken);
        ended_ = true;
      }
      Step s;
      s.kind = Kind::control;
      s.opcode = h.opcode;
      s.payload = payload;
      return s;
    }
    if (auto broken = ws::check_data_frame(h, message_opcode_, message_.size(), limits_))
      return failed(*broken);
    if (available() < whole && whole - available() < READ_AHEAD)
      return wait_for(whole);
    rbegin_ += h.size;
    if (h.fin && h.opcode == ws::BINARY && available() >= length) {
      // A whole message in the read-ahead is handed out from there (an empty one is skipped).
      at_hand_ = std::span<const std::uint8_t>(rbuf_.data() + rbegin_, length);
      pos_ = 0;
      rbegin_ += length;
      continue;
    }
    if (h.opcode != ws::CONTINUATION) {
      message_opcode_ = h.opcode;
      message_.clear();
    }
    message_.resize(message_.size() + length);
    payload_left_ = length;
    payload_fin_ = h.fin;
    in_payload_ = true;
  }
}

// Moves the frame's payload from the read-ahead into its message; at the message's end, a binary
// one becomes the message at hand. True with `next` when the payload is still short, or broken.
bool WsReader::take_payload(Step& next) {
  const std::size_t take = std::min(available(), payload_left_);
  if (take > 0)
    std::memcpy(message_.data() + message_.size() - payload_left_, rbuf_.data() + rbegin_, take);
  rbegin_ += take;
  payload_left_ -= take;
  if (payload_left_ >= READ_AHEAD) {
    next = Step{};
    next.kind = Kind::read;
    next.into = std::span(message_).subspan(message_.size() - payload_left_);
    next.into_payload = true;
    return true;
  }
  if (payload_left_ > 0) {
    next = wait_for(payload_left_);
    return true;
  }
  in_payload_ = false;
  if (!payload_fin_)
    return false;
  const int opcode = std::exchange(message_opcode_, -1);
  if (opcode == ws::TEXT &&
      !core::is_valid_utf8(std::span<const std::uint8_t>(message_.data(), message_.size()))) {
    next = failed(WsErrc::utf8);
    return true;
  }
  if (opcode == ws::BINARY && !message_.empty()) {
    current_.swap(message_);
    message_.clear();
    at_hand_ = current_;
    pos_ = 0;
  }
  return false;
}

}  // namespace ostreld::tunnel
