#include "ostreld/tunnel/relay_url.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "ostreld/core/encoding.hpp"
#include "ostreld/core/text.hpp"

namespace ostreld::tunnel {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads groups "h:h:h" from the front of `text` (at most `limit`), stopping before a "::" or
// at the end. A dotted IPv4 tail is taken when it ends the text and two groups are still
// free. Returns the number of 16-bit groups stored, or -1 when the text is malformed.
int read_groups(std::string_view& text, std::array<std::uint16_t, 8>& groups, int limit) {
  int count = 0;
  while (count < limit) {
    // An IPv4 tail is only tried while two group slots remain, since it fills two.
    if (count + 2 <= limit) {
      // An IPv4 tail runs to the end of the text and holds a '.'.
      std::size_t colon = text.find(':');
      std::string_view piece = text.substr(0, colon);
      if (colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
        unsigned char v4[4];
        if (!parse_ipv4(piece, v4))
          return -1;
        groups[count++] = static_cast<std::uint16_t>((v4[0] << 8) | v4[1]);
        groups[count++] = static_cast<std::uint16_t>((v4[2] << 8) | v4[3]);
        text = {};
        return count;
      }
    }
    std::size_t digits = 0;
    std::uint32_t value = 0;
    // Up to five digits are read so that a five-digit group such as "12345" is caught by the
    // length check below.
    while (digits < text.size() && digits < 5 && core::hex_digit_value(text[digits]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(core::hex_digit_value(text[digits]));
      ++digits;
    }
    if (digits == 0 || digits > 4)
      return -1;
    groups[count++] = static_cast<std::uint16_t>(value);
    text.remove_prefix(digits);
    // The "::" is left in `text` so the caller can see where the head ended.
    if (text.empty() || text.starts_with("::"))
      return count;
    if (text.front() != ':')
      return -1;
    text.remove_prefix(1);
    if (count == limit)
      return -1;  // a trailing ':' after the last group
  }
  return count;
}

}  // namespace

bool parse_ipv4(std::string_view text, unsigned char* out) {
  unsigned char bytes[4];
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.')
        return false;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && is_digit(text[digits])) {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      if (++digits > 3)
        return false;
    }
    if (digits == 0 || value > 255)
      return false;
    // The prefix is not yet removed, so front() is this part's first digit: "0" passes, but "01"
    // fails.
    if (digits > 1 && text.front() == '0')
      return false;
    bytes[part] = static_cast<unsigned char>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty())
    return false;
  // A null `out` only validates.
  if (out != nullptr)
    std::memcpy(out, bytes, 4);
  return true;
}

bool parse_ipv6(std::string_view text, unsigned char* out) {
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  int head_count = 0;
  int tail_count = 0;
  if (!text.starts_with("::")) {
    head_count = read_groups(text, head, 8);
    if (head_count < 0)
      return false;
    // Eight groups fill the address, so no "::" or other text may follow them.
    if (head_count == 8) {
      if (!text.empty())
        return false;
    } else if (!text.starts_with("::")) {
      return false;
    }
  }
  if (head_count < 8) {
    text.remove_prefix(2);
    // The "::" stands for at least one group.
    if (!text.empty()) {
      // The tail may hold at most 7 - head_count groups, because the "::" covers at least one
      // group. For example, two head groups allow at most five tail groups.
      tail_count = read_groups(text, tail, 7 - head_count);
      if (tail_count < 0 || !text.empty())
        return false;
    }
  }
  std::array<std::uint16_t, 8> groups{};
  for (int i = 0; i < head_count; ++i)
    groups[i] = head[i];
  for (int i = 0; i < tail_count; ++i)
    groups[8 - tail_count + i] = tail[i];
  if (out != nullptr) {
    for (int i = 0; i < 8; ++i) {
      // Each group is written high byte first.
      out[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
      out[2 * i + 1] = static_cast<unsigned char>(groups[i] & 0xff);
    }
  }
  return true;
}

std::expected<void, TunnelError> check_relay_url(std::string_view url) {
  // An encrypted URL is accepted without looking at its host.
  if (url.starts_with("wss://"))
    return {};
  if (!url.starts_with("ws://")) {
    return std::unexpected(
        TunnelError::connect(fmt::format("relay url must be ws(s)://, got {}", url)));
  }
  std::string_view rest = url.substr(5);
  // The authority runs up to the first '/', '?' or '#', or to the end if there is none.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host_port = authority;
  // Everything up to the last '@' is userinfo and is skipped.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
  }
  auto no_host = [&] {
    return std::unexpected(TunnelError::connect(fmt::format("relay url has no host: {}", url)));
  };
  if (host_port.empty())
    return no_host();
  std::string_view host;
  if (host_port.front() == '[') {
    std::string_view inner = host_port.substr(1);
    // A bracketed host is the text up to ']', so "[::1]:8080" gives "::1".
    host = inner.substr(0, inner.find(']'));
  } else {
    // An unbracketed host ends at the first ':', which drops the port.
    host = host_port.substr(0, host_port.find(':'));
  }
  if (host.empty())
    return no_host();

  bool loopback = false;
  unsigned char v4[4];
  unsigned char v6[16];
  if (core::ascii_iequals(host, "localhost")) {
    loopback = true;
  } else if (parse_ipv4(host, v4)) {
    loopback = v4[0] == 127;
  } else if (parse_ipv6(host, v6)) {
    static constexpr unsigned char LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    loopback = std::memcmp(v6, LOOPBACK, 16) == 0;
  }
  // A host that is neither localhost nor a loopback address is refused, including every other
  // name.
  if (!loopback) {
    return std::unexpected(TunnelError::connect(fmt::format(
        "refusing plaintext ws:// to non-loopback relay {}: the session handshake + all "
        "workspace traffic would be cleartext. Use wss://.",
        host)));
  }
  return {};
}

}  // namespace ostreld::tunnel
