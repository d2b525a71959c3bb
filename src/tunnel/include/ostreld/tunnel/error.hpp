#pragma once
// The error of the whole tunnel layer (relay connection, handshakes, multiplexer, stream
// frames), and the operating-system I/O error it carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ostreld::wsproto {
class WsprotoError;
}

namespace ostreld::tunnel {

/// The category of an I/O failure. Each kind has a debug name (`UnexpectedEof`) and a display
/// text ("unexpected end of file").
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

/// The debug name of a kind, e.g. "WriteZero".
std::string_view debug_name(IoErrorKind kind);
/// The display text of a kind, e.g. "write zero".
std::string_view display_text(IoErrorKind kind);
/// The kind an errno value falls in (`Uncategorized` for the rest).
IoErrorKind kind_of_errno(int errno_value);

/// An I/O failure of a byte stream or the operating system. Three shapes:
/// - an OS error (an errno value): shown "Connection reset by peer (os error 104)", debug
///   `Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" }`;
/// - a bare kind: shown as the kind's text ("write zero"), debug `Kind(WriteZero)`;
/// - a kind with a message: shown as the message ("early eof"), debug
///   `Custom { kind: UnexpectedEof, error: "early eof" }`.
class IoError {
 public:
  static IoError from_kind(IoErrorKind kind);
  static IoError custom(IoErrorKind kind, std::string message);
  static IoError from_errno(int errno_value);
  /// Errors of the system or generic category become OS errors; any other category becomes a
  /// custom error of kind `Other` with the category's message (callers that know better,
  /// such as an end of stream, map those codes themselves).
  static IoError from_error_code(const std::error_code& code);

  /// The end of a stream inside a unit that had to be read whole: `UnexpectedEof`, "early eof".
  static IoError early_eof();
  /// A write that accepted no bytes: the bare kind `WriteZero`.
  static IoError write_zero();

  IoErrorKind kind() const { return kind_; }
  /// The errno value of an OS error.
  std::optional<int> os_code() const { return os_code_; }

  std::string to_string() const;
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, std::optional<int> os_code, std::optional<std::string> message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::optional<std::string> message_;
};

/// The tunnel layer's error: seven variants, each shown as its prefix and its content's
/// display text ("connect failed: {}", "tls error: {}", "handshake rejected: {}",
/// "auth/signature error: {}", "mux error: {}", "wsproto error: {}", "io error: {}").
/// All variants but `Io` carry a text; `Io` carries an `IoError`, which is also its source.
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
  static TunnelError io(IoError error) { return TunnelError(std::move(error)); }

  /// An I/O error becomes `Io`.
  TunnelError(IoError error);  // NOLINT(google-explicit-constructor): a conversion by design
  /// A frame-codec error becomes `Proto` holding the codec error's display text.
  TunnelError(const wsproto::WsprotoError& error);  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  /// The text of every variant but `Io` (empty for `Io`).
  const std::string& text() const { return text_; }
  /// The I/O error of `Io`; nullptr for the other variants.
  const IoError* source() const { return io_ ? &*io_ : nullptr; }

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
  std::optional<IoError> io_;
};

}  // namespace ostreld::tunnel
