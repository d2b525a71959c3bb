#pragma once
// The frame codec's error.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostreld::wsproto {

/// Why a frame could not be decoded (or a kind byte not recognised).
class WsprotoError {
 public:
  enum class Kind : std::uint8_t { Serialization, Truncated, UnknownKind };

  /// The JSON reader refused the header; `message` is its full text, position included.
  static WsprotoError serialization(std::string message);
  /// The encoded frame is shorter than its own header length says.
  static WsprotoError truncated(std::size_t need, std::size_t have);
  /// A kind byte outside 0..4.
  static WsprotoError unknown_kind(std::uint8_t byte);

  Kind kind() const { return kind_; }
  /// The reader's message (`Serialization` only; empty otherwise).
  const std::string& message() const { return message_; }
  std::size_t need() const { return need_; }
  std::size_t have() const { return have_; }
  std::uint8_t byte() const { return byte_; }

  /// "serialization error: {}", "truncated frame: need {} bytes, have {}" or
  /// "unknown frame kind: {}".
  std::string to_string() const;
  /// `Serialization("…")`, `Truncated { need: N, have: M }` or `UnknownKind(B)`.
  std::string debug() const;

  friend bool operator==(const WsprotoError&, const WsprotoError&) = default;

 private:
  explicit WsprotoError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string message_;
  std::size_t need_ = 0;
  std::size_t have_ = 0;
  std::uint8_t byte_ = 0;
};

}  // namespace ostreld::wsproto
