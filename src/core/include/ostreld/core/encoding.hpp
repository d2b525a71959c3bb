#pragma once
// Byte-to-text encodings: standard base64 (with padding) and lower-case hexadecimal.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostreld::core {

/// Standard base64 alphabet, padded with "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);

/// Strict standard base64: length a multiple of 4, padding only at the end, no white space,
/// unused bits of the last symbol zero. The error is a short description of the fault.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

/// The value of hexadecimal digit `c` (either case), or -1 when `c` is no such digit.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

/// SHA-256 of `bytes`.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

}  // namespace ostreld::core
