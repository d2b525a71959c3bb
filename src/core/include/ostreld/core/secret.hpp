#pragma once
// Buffers for secret bytes (key material, key-file text) that are wiped when released.

#include <cstddef>
#include <string>

namespace ostreld::core {

/// A buffer of secret bytes that is wiped when released. Its capacity is fixed up front, so no
/// reallocation leaves an unwiped copy behind: the caller reserves what it will hold, and
/// should not grow it past that.
class SecretBuffer {
 public:
  explicit SecretBuffer(std::size_t capacity) { text_.reserve(capacity); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { wipe(text_); }

  /// Overwrites the whole capacity of `s` with zeros in a way the compiler cannot drop, then
  /// empties it (the capacity stays).
  static void wipe(std::string& s) noexcept;

  std::string& str() { return text_; }

 private:
  std::string text_;
};

}  // namespace ostreld::core
