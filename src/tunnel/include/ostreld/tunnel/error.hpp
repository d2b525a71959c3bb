#pragma once
// The error of the whole tunnel layer (relay connection, handshakes, multiplexer, stream
// frames). Failures of the byte stream carry core's `IoError`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ostreld/core/error.hpp"

namespace ostreld::wsproto {
class WsprotoError;
}

namespace ostreld::tunnel {

/// The tunnel layer's error: seven variants, each shown as its prefix and its content's
/// display text ("connect failed: {}", "tls error: {}", "handshake rejected: {}",
/// "auth/signature error: {}", "mux error: {}", "wsproto error: {}", "io error: {}").
/// All variants but `Io` carry a text; `Io` carries a `core::IoError`, which is also its source.
class TunnelError {
 public:
  enum class Kind : std::uint8_t { Connect, Tls, Rejected, Auth, Mux, Proto, Io };

  static TunnelError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  /// Never produced by this system (TLS failures arrive as `connect`); kept for the set.
  static TunnelError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static TunnelError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
  static TunnelError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static TunnelError mux(std::string text) { return {Kind::Mux, std::move(text)}; }
  static TunnelError proto(std::string text) { return {Kind::Proto, std::move(text)}; }
  static TunnelError io(core::IoError error) { return TunnelError(std::move(error)); }

  /// An I/O error becomes `Io`.
  TunnelError(core::IoError error);  // NOLINT(google-explicit-constructor): a conversion by design
  /// A frame-codec error becomes `Proto` holding the codec error's display text.
  TunnelError(const wsproto::WsprotoError& error);  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  /// The text of every variant but `Io` (empty for `Io`).
  const std::string& text() const { return text_; }
  /// The I/O error of `Io`; nullptr for the other variants.
  const core::IoError* source() const { return io_ ? &*io_ : nullptr; }

  /// The display text: the prefix, then the text or the I/O error's display text.
  std::string to_string() const;
  /// The variant name with its content in parentheses: `Proto("frame exceeds stream cap")`,
  /// `Io(Kind(WriteZero))`.
  std::string debug() const;

  friend bool operator==(const TunnelError&, const TunnelError&) = default;

 private:
  TunnelError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<core::IoError> io_;
};

}  // namespace ostreld::tunnel
