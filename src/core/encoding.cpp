/*
 * Implements padded standard Base64 in both directions, lowercase hex, and SHA-256 through
 * OpenSSL's one-shot EVP_Digest. Decoding is strict: the length must be a multiple of 4, '=' may
 * appear only at the end of the last group, and the unused bits of a padded group must be zero.
 */
#include "ostreld/core/encoding.hpp"

#include <openssl/evp.h>

#include "ostreld/core/assert.hpp"

namespace ostreld::core {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for every character outside the alphabet, '=' included, so padding outside the
// padding positions is rejected.
int symbol_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters per started group of three bytes; for example, 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(ALPHABET[v >> 18 & 63]);
    out.push_back(ALPHABET[v >> 12 & 63]);
    out.push_back(ALPHABET[v >> 6 & 63]);
    out.push_back(ALPHABET[v & 63]);
  }
  // One leftover byte yields two characters plus "==", and two leftover bytes yield three
  // characters plus "=".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(ALPHABET[v >> 18 & 63]);
    out.push_back(ALPHABET[v >> 12 & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(ALPHABET[v >> 18 & 63]);
    out.push_back(ALPHABET[v >> 12 & 63]);
    out.push_back(ALPHABET[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::unexpected("invalid Base64 length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Only the last group may carry padding; an '=' in any earlier group fails symbol_value.
    bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      if (text[i + 3] == '=')
        pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding positions contribute zero bits. Example: "QQ==" has pad 2, and v = 16<<18 yields
      // the single byte 0x40.
      int s = k >= 4 - pad ? 0 : symbol_value(text[i + k]);
      if (s < 0)
        return std::unexpected("invalid Base64 encoding");
      v = v << 6 | static_cast<std::uint32_t>(s);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2)
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1)
      out.push_back(static_cast<std::uint8_t>(v));
    // The bits a padded group does not use must be zero, or two texts would decode alike.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))
      return std::unexpected("invalid Base64 encoding");
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High nibble first, so 0xA5 becomes "a5".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // A failed digest, or a length other than 32, is an assertion failure rather than a returned
  // error.
  OSTRELD_ASSERT(
      EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 &&
          len == out.size(),
      "SHA-256 failed");
  return out;
}

}  // namespace ostreld::core
