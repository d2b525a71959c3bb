#pragma once
// Stream frames as bytes on a multiplexed stream, for tests that feed readers: the 4-byte
// big-endian length, then the encoded frame.

#include <cstddef>
#include <string>

#include "ostreld/wsproto/frame.hpp"

namespace ostreld::testing {

/// The 4 length bytes announcing a body of `n` bytes.
inline std::string length_of(std::size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

/// A stream frame around an encoded frame given as bytes (any bytes, valid or not).
inline std::string around(const std::string& encoded) {
  return length_of(encoded.size()) + encoded;
}

/// `f` as a stream frame.
inline std::string stream_frame(const wsproto::Frame& f) {
  const auto enc = f.encode();
  return around(std::string(enc.begin(), enc.end()));
}

}  // namespace ostreld::testing
